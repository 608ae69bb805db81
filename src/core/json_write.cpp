#include "core/json_write.hpp"

#include <charconv>
#include <cmath>

#include "core/json.hpp"

namespace kr {

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // nlohmann::json's own number writer, so the digits are the ones it would write.
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or backslash goes out as it is; anything else takes
  // the general writer (escapes, UTF-8 checks and replacement).
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += to_json_text(Json(std::string(text)));
      return;
    }
  }
  out += '"';
  out.append(text);
  out += '"';
}

}  // namespace kr
