// The program's JSON writer, token by token, appending straight to a text: the value
// writer (append_json_text, core/json.hpp) is made of these, and the hot paths (quote
// pushes, bar lists) use them without building a value. Numbers in std::to_chars'
// shortest form, which reads back to the same double (2.0 is written "2"); NaN and
// infinities as null.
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
void append_json_integer(std::string& out, std::uint64_t value);
// A quoted JSON string, escaped as nlohmann escapes it: the quotation mark, the
// backslash and the control characters (\b, \f, \n, \r, \t, else \u00 and two lower-case
// hex digits); everything else as it is, in UTF-8. Of bytes that are not UTF-8, each
// maximal part of a sequence that cannot be completed (a lone byte at least) becomes one
// U+FFFD, so writing never fails.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kr
