/*
 * Repairs and trims UTF-8 text by walking it one character at a time, using the length that
 * decode_utf8_char returns as each step. Base64 encoding packs three bytes into four six-bit
 * indices into an alphabet. Decoding reverses this strictly through a 256-entry table built at
 * compile time from the standard alphabet. Hex writes each byte as two lower-case digits.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace kr {

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [cp, len] = decode_utf8_char(bytes, i);
    // Only a one-byte result counts as invalid; a U+FFFD that the text itself holds takes three
    // bytes and is copied unchanged.
    if (cp == 0xFFFD && len == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Stepping by the decoded length never splits a multi-byte character; a count of 0 gives an
  // empty view.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_utf8_char(text, i).second;
  return text.substr(0, i);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of the white-space character at `i`, else 0.
std::size_t space_length_at(std::string_view text, std::size_t i) {
  const auto [cp, len] = decode_utf8_char(text, i);
  return is_unicode_space(cp) ? len : 0;
}

// Length of the white-space character that ends just before `end`, else 0. No white
// space takes more than three bytes.
std::size_t space_length_before(std::string_view text, std::size_t end) {
  // A match needs the character that starts len bytes back to be white space exactly that long, so
  // the tail bytes of a longer character are not taken.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_length_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = space_length_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_length_before(text, end);
    // Stops the backward scan from reaching into the part already trimmed at the front.
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string drop_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8_char(text, i);
    if (!is_unicode_space(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Every started group of three bytes becomes four characters: four bytes give eight.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  // One remaining byte gives two characters: "M" becomes "TQ==", or "TQ" in the URL-safe form.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks every byte outside the standard alphabet, "=" among them.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(STD_ALPHABET[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, STD_ALPHABET, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, URL_ALPHABET, false);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Unpadded URL-safe text whose length is not a multiple of four is refused here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pads = last ? padding : 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding positions shift in zero bits, so the decoded bytes keep their places in v.
      if (j >= 4 - pads) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = DECODE[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return std::nullopt;  // also a "=" anywhere but the end
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // "TQ==" gives v = 0x4D0000 and the byte "M"; "TR==" sets the bit 0x1000 among the unused ones
    // and is refused below.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Left-over low bits of the last character must be zero.
    if (pads == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (pads == 1 && (v & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first: 0xAB gives "ab".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

}  // namespace kr
