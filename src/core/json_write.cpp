#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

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

void append_json_integer(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

namespace {

// The length of the UTF-8 character that starts at `i` and whether it is well formed
// (Unicode's table of well-formed sequences: the second byte's range depends on the
// first, the others are 80 to BF). When it is not, the length is that of the part that
// can be read before the byte that cannot continue it, at least one: the bytes one U+FFFD
// stands for.
std::pair<std::size_t, bool> utf8_char_at(std::string_view text, std::size_t i) {
  const auto first = static_cast<unsigned char>(text[i]);
  unsigned char low = 0x80, high = 0xBF;
  std::size_t length = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong form
    if (first == 0xED) high = 0x9F;  // no surrogate
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // no overlong form
    if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k == text.size()) return {k, false};
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (next < low || next > high) return {k, false};
    low = 0x80, high = 0xBF;
  }
  return {length, true};
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // The run of characters written as they are, in one piece.
    std::size_t end = i;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++end;
    }
    out.append(text.substr(i, end - i));
    if (end == text.size()) break;
    i = end;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [length, well_formed] = utf8_char_at(text, i);
      if (well_formed)
        out.append(text.substr(i, length));
      else
        out.append("\xEF\xBF\xBD");
      i += length;
      continue;
    }
    ++i;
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
      default: {
        constexpr char HEX[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
}

}  // namespace kr
