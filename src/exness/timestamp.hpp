// The broker's time texts ("2024-03-05T07:08:09.5+01:00" and kin) to ms since the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kr {

// Milliseconds since 1970-01-01 UTC, or nullopt when the text is not such a time.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// The bytes [start, end) as a decimal integer with an optional sign; nullopt otherwise.
std::optional<std::int64_t> parse_field(std::string_view text, std::size_t start, std::size_t end);

// Days from 1970-01-01 to the proleptic Gregorian date; days past a month's end run on.
std::int64_t exness_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace kr
