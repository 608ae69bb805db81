// Appending JSON tokens straight to a text, for the hot paths (quote pushes, bar lists)
// that would otherwise build a value only to write it. Numbers are written in the
// shortest form that reads back to the same double (std::to_chars), so 100.0 is "100";
// NaN and infinities are null; strings are escaped as to_json_text escapes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

void append_json_number(std::string& out, double value);
void append_json_integer(std::string& out, std::int64_t value);
// A quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

struct Bar;
// The bars as bars_to_json gives them, as one JSON text (numbers written as above).
std::string bars_json_text(const std::vector<Bar>& bars);

}  // namespace kr
