// Byte encodings: UTF-8 validation, base64 (standard with padding, URL-safe without)
// and lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr {

bool is_valid_utf8(std::string_view text);

// The character at text[i] (i < size): its code point and byte length, or U+FFFD and a
// length of 1 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text, std::size_t i);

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
