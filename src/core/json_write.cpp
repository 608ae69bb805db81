#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/market.hpp"
#include "platform/utf8.hpp"

namespace kr {

namespace {

// The longest shortest form of a double, "-2.2250738585072014e-308", with room to spare.
constexpr std::size_t NUMBER_ROOM = 32;

template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + (N - 1);
}

// The one number writer of the pushes and the bars; `out` has NUMBER_ROOM bytes.
char* put_number(char* out, double value) {
  if (!std::isfinite(value)) return put(out, "null");
  return std::to_chars(out, out + NUMBER_ROOM, value).ptr;
}

}  // namespace

void append_json_number(std::string& out, double value) {
  char buf[NUMBER_ROOM];
  out.append(buf, static_cast<std::size_t>(put_number(buf, value) - buf));
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or backslash goes out as it is. Other UTF-8 is
  // escaped here as the JSON library escapes it, straight into `out` (the text may be a
  // key: no copy of it is made); only bytes that are not UTF-8 take the library's writer
  // for its replacement of them.
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain && !is_valid_utf8(text)) {
    out += to_json_text(Json(std::string(text)));
    return;
  }
  out += '"';
  if (plain) {
    out.append(text);
  } else {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (u < 0x20) {
            out += "\\u00";
            out += HEX[u >> 4];
            out += HEX[u & 15];
          } else {
            out += c;
          }
      }
    }
  }
  out += '"';
}

std::string bars_json_text(const std::vector<Bar>& bars) {
  // {"c","h","l","o","t","v"}: the keys in byte-wise order. Each bar takes at most its
  // keys and marks, five numbers and one integer.
  constexpr std::size_t MAX_BAR = 32 + 5 * NUMBER_ROOM + 24;
  std::string out;
  out.resize_and_overwrite(2 + bars.size() * MAX_BAR, [&](char* begin, std::size_t) {
    char* p = begin;
    *p++ = '[';
    for (const Bar& bar : bars) {
      if (p - begin > 1) *p++ = ',';
      p = put(p, R"({"c":)");
      p = put_number(p, bar.c);
      p = put(p, R"(,"h":)");
      p = put_number(p, bar.h);
      p = put(p, R"(,"l":)");
      p = put_number(p, bar.l);
      p = put(p, R"(,"o":)");
      p = put_number(p, bar.o);
      p = put(p, R"(,"t":)");
      p = std::to_chars(p, p + 24, bar.t).ptr;
      p = put(p, R"(,"v":)");
      p = put_number(p, bar.v);
      *p++ = '}';
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - begin);
  });
  return out;
}

}  // namespace kr
