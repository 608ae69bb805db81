#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"

namespace kr {

char* json_number_chars(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  return std::to_chars(out, out + JSON_NUMBER_CHARS, value).ptr;
}

void append_json_number(std::string& out, double value) {
  char buf[JSON_NUMBER_CHARS];
  out.append(buf, json_number_chars(buf, value));
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view text) {
  append_json_text(out, Json(text));
}

}  // namespace kr
