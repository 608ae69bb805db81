#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kr {

std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  std::size_t need = 0;
  char32_t v = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    need = 1, v = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2, v = c & 0x0Fu, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3, v = c & 0x07u, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + need >= text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    v = (v << 6) | (d & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {0xFFFD, 1};
  return {v, need + 1};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII (nearly all of a JSON answer) eight bytes at a time.
    if (std::uint64_t word = 0; i + 8 <= text.size()) {
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const auto [cp, len] = decode_utf8_char(text, i);
    // A U+FFFD written in the text is three bytes long; a one-byte one is a bad byte.
    if (cp == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

}  // namespace kr
