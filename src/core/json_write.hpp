// Appending JSON tokens straight to a text, for the hot paths (quote pushes, bar lists)
// that would otherwise build a value only to write it. The bytes are exactly what
// to_json_text writes for the same value: numbers in nlohmann::json's shortest form,
// NaN and infinities as null, strings escaped the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

void append_json_number(std::string& out, double value);
// Room json_number_chars needs.
inline constexpr std::size_t JSON_NUMBER_CHARS = 64;
// A finite number's text as nlohmann::json writes it, into `buf` (JSON_NUMBER_CHARS
// long); the end of the text. Short decimals (prices) take a fast exact path.
char* json_number_chars(char* buf, double value);
// The fast path alone: nullptr when `value` is not a short decimal it can prove.
char* short_decimal_chars(char* buf, double value);
void append_json_integer(std::string& out, std::int64_t value);
// A quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

struct Bar;
// The bars as to_json_text(bars_to_json(bars)) writes them.
std::string bars_json_text(const std::vector<Bar>& bars);

}  // namespace kr
