// Proleptic Gregorian calendar arithmetic on Unix time, for the sources' date-time texts.
#pragma once

#include <cstdint>

namespace kr {

// Division rounding towards minus infinity (b > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t b);

// Days since 1970-01-01 of a civil date (month 1..12); any year.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

struct CivilTime {
  std::int64_t year, month, day, hour, minute, second;
};

// The UTC calendar fields of a time in ms since the epoch (the milliseconds dropped).
CivilTime civil_from_ms(std::int64_t ms);

}  // namespace kr
