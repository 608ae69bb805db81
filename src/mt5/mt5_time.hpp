// Date-time texts of the MT5 terminal. They show the trade server's wall clock and no
// usable zone; callers convert with the server-time offset (server = UTC + offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kr {

// "YYYY-MM-DDTHH:MM:SS" (or a space for the T), an optional ".fff" fraction, trailing
// "Z"s removed; any other tail ignored. Server-time milliseconds, or nullopt.
std::optional<std::int64_t> parse_mt5_time(std::string_view text);

// A string member read by parse_mt5_time; nullopt when missing, not a string or not a time.
std::optional<std::int64_t> mt5_time_member(const Json& object, std::string_view name);

// The decimal integer (optional sign, then digits only) in bytes [start, end) of text;
// nullopt when the range is empty, off a character boundary or not such a number.
std::optional<std::int64_t> parse_int_field(std::string_view text, std::size_t start,
                                            std::size_t end);

// Days since 1970-01-01 of the proleptic Gregorian date; a day past its month counts on.
std::int64_t mt5_days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// "YYYY-MM-DDTHH:MM:SS" of the given milliseconds (fraction dropped, rounded down).
std::string format_mt5_time(std::int64_t ms);

}  // namespace kr
