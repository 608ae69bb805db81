#include "core/json_write.hpp"

#include <charconv>
#include <cmath>

#include "core/json.hpp"
#include "core/market.hpp"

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

std::string bars_json_text(const std::vector<Bar>& bars) {
  std::string out;
  out.reserve(2 + bars.size() * 96);
  out += '[';
  for (const Bar& bar : bars) {
    if (out.size() > 1) out += ',';
    // {"c","h","l","o","t","v"}: the keys in byte-wise order.
    out += R"({"c":)";
    append_json_number(out, bar.c);
    out += R"(,"h":)";
    append_json_number(out, bar.h);
    out += R"(,"l":)";
    append_json_number(out, bar.l);
    out += R"(,"o":)";
    append_json_number(out, bar.o);
    out += R"(,"t":)";
    append_json_integer(out, bar.t);
    out += R"(,"v":)";
    append_json_number(out, bar.v);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace kr
