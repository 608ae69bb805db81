// Appending JSON tokens straight to a text, for the hot paths (quote pushes, bar lists)
// that would otherwise build a value only to write it. Numbers in std::to_chars' shortest
// form, which reads back to the same double (2.0 is written "2"); NaN and infinities as
// null. Strings go through the one JSON writer (core/json.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// Room json_number_chars needs: the longest shortest form is 24 characters
// ("-2.2250738585072014e-308").
inline constexpr std::size_t JSON_NUMBER_CHARS = 24;
// Writes the number's text (or null) at `out`; the end of the text.
char* json_number_chars(char* out, double value);
void append_json_number(std::string& out, double value);
void append_json_integer(std::string& out, std::int64_t value);
// A quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kr
