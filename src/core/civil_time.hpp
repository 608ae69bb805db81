// Proleptic Gregorian calendar arithmetic on Unix time, for the sources' date-time texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Month 1..12, day 1..31, hour 0..23, minute 0..59 and second 0..60 (a leap second).
// The day is not checked against the month: the day count runs on into the next one.
bool is_in_range(const CivilTime& time);

// Seconds since the epoch of the fields read as UTC; any values.
std::int64_t seconds_from_civil(const CivilTime& time);

// The "-", "-", "T" (or " "), ":" and ":" of "YYYY-MM-DDThh:mm:ss" at their places; the
// text holds at least 17 bytes.
bool has_date_time_marks(std::string_view text);

// "YYYY-MM-DDThh:mm:ss" of a time in ms since the epoch (UTC, the milliseconds dropped);
// the year has at least four digits, with "-" before years before 1.
std::string format_civil_time(std::int64_t ms);

}  // namespace kr
