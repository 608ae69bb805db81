/*
 * Converts the broker's fixed-layout time text to milliseconds since the epoch. The year, month,
 * day, hour, minute and second sit at fixed byte positions and are read with parse_field. After
 * that come an optional fraction, of which only milliseconds are kept, and an optional zone of "Z"
 * or "±hh:mm". The calendar fields are checked with is_in_range before seconds_from_civil turns
 * them into seconds.
 */
#include "exness/timestamp.hpp"

#include <charconv>

#include "core/civil_time.hpp"

namespace kr {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> parse_field(std::string_view text, std::size_t start, std::size_t end) {
  // An empty range, or one running past the text, is no number. For example, "+05" gives 5, "-5"
  // gives -5, and "+-5" is refused.
  if (start >= end || end > text.size()) return std::nullopt;
  std::string_view field = text.substr(start, end - start);
  // from_chars takes a "-" but no "+": one "+" goes first, and a sign after it is refused.
  if (field.starts_with('+')) {
    field.remove_prefix(1);
    if (field.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* stop = field.data() + field.size();
  const auto r = std::from_chars(field.data(), stop, value);
  if (r.ec != std::errc() || r.ptr != stop) return std::nullopt;
  return value;
}

std::int64_t exness_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  return days_from_civil(year, month, day);
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  // At least one byte must follow the seconds at index 19, for a fraction or a zone.
  if (text.size() < 20 || !has_date_time_marks(text)) return std::nullopt;

  // Year: four digits, or a sign and three digits.
  if (!(is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]))) return std::nullopt;
  // Positions 1 to 3 always give the last three year digits; position 0 adds the thousands or a
  // sign. "2024" gives 24 + 2000, "-024" gives -24.
  std::int64_t year = (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  if (is_digit(text[0])) {
    year += (text[0] - '0') * 1000;
  } else if (text[0] == '-') {
    year = -year;
  } else if (text[0] != '+') {
    return std::nullopt;
  }

  const auto month = parse_field(text, 5, 7);
  const auto day = parse_field(text, 8, 10);
  const auto hour = parse_field(text, 11, 13);
  const auto minute = parse_field(text, 14, 16);
  const auto second = parse_field(text, 17, 19);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  const CivilTime civil{year, *month, *day, *hour, *minute, *second};
  if (!is_in_range(civil)) return std::nullopt;

  std::int64_t millis = 0;
  std::size_t rest = 19;
  // Each digit is weighted 100, 10, then 1, and further digits are passed over without counting.
  // ".5" gives 500 ms, ".123456" gives 123 ms.
  if (text[19] == '.') {
    std::size_t i = 20;
    std::int64_t scale = 100;
    while (i < text.size() && is_digit(text[i])) {
      if (scale > 0) {
        millis += (text[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    rest = i;
  }

  const std::string_view zone = text.substr(rest);
  std::int64_t offset_minutes = 0;
  // An empty zone means the text ended at the fraction, and it is read as UTC.
  if (zone.empty() || zone == "Z" || zone == "z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-')) {
    const auto hh = parse_field(zone, 1, 3);
    const auto mm = parse_field(zone, 4, 6);
    if (!hh || !mm) return std::nullopt;
    // For example, "+05:30" gives 330 minutes and "-05:30" gives -330.
    offset_minutes = *hh * 60 + *mm;
    if (zone[0] == '-') offset_minutes = -offset_minutes;
  } else {
    return std::nullopt;
  }

  // The offset is subtracted to reach UTC: 07:08:09 at +01:00 is 06:08:09 UTC.
  const std::int64_t seconds = seconds_from_civil(civil) - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace kr
