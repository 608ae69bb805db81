// Byte encodings: UTF-8 repair (decoding and validation are in platform/utf8.hpp),
// Unicode white space, base64 (standard with padding, URL-safe without) and lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"  // is_valid_utf8, decode_utf8_char

namespace kr {

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The first `count` characters of the text (a byte that starts no valid sequence counts
// as one character).
std::string_view first_chars(std::string_view text, std::size_t count);

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// Unicode White_Space handling on UTF-8 text (bytes that are not valid UTF-8, overlong
// forms included, count as non-space).
std::string_view trim_unicode_space(std::string_view text);
std::string drop_unicode_space(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: only the alphabet and exactly the padding encoding would write; the unused
// low bits of the last character must be zero. nullopt on anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kr
