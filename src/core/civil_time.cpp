/*
 * Converts between proleptic Gregorian dates and Unix time by counting 400-year eras of years that
 * start in March. Floor division splits a time into whole days and seconds of the day, so a
 * negative time falls on the day before the epoch instead of being rounded towards it.
 * format_civil_time is built on civil_from_ms.
 */
#include "core/civil_time.hpp"

#include <cstdio>

namespace kr {

// Truncation moves towards zero, so the quotient is lowered by one when there is a remainder and
// the signs differ: -1 / 1000 truncates to 0 and becomes -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The era-based day count (400-year eras of 146097 days, years starting in March).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the counted year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era is 4, yoe is 369, mp is 10, doy is 306 and doe is 135080, so
  // 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_ms(std::int64_t ms) {
  // For ms = -1, secs is -1, days is -1 and sod is 86399, which gives 1969-12-31T23:59:59.
  const std::int64_t secs = floor_div(ms, 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the counted year before, so one is added back.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day, sod / 3600, sod / 60 % 60, sod % 60};
}

bool is_in_range(const CivilTime& time) {
  return time.month >= 1 && time.month <= 12 && time.day >= 1 && time.day <= 31 && time.hour >= 0 &&
         time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0 &&
         time.second <= 60;
}

std::int64_t seconds_from_civil(const CivilTime& time) {
  return days_from_civil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
         time.minute * 60 + time.second;
}

bool has_date_time_marks(std::string_view text) {
  return text.size() >= 17 && text[4] == '-' && text[7] == '-' &&
         (text[10] == 'T' || text[10] == ' ') && text[13] == ':' && text[16] == ':';
}

std::string format_civil_time(std::int64_t ms) {
  const auto [year, month, day, hour, minute, second] = civil_from_ms(ms);
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                              static_cast<long long>(year), static_cast<long long>(month),
                              static_cast<long long>(day), static_cast<long long>(hour),
                              static_cast<long long>(minute), static_cast<long long>(second));
  // snprintf returns a negative count only on an encoding error, and the result is then empty.
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace kr
