// UTF-8 decoding and validation: the one text rule the platform layer needs itself
// (environment values); core/encoding.hpp builds the rest of the text helpers on it.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace kr {

bool is_valid_utf8(std::string_view text);

// The character at text[i] (i < size): its code point and byte length, or U+FFFD and a
// length of 1 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text, std::size_t i);

}  // namespace kr
