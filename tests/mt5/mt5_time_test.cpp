/*
 * Checks the MT5 time-text helpers. parse_mt5_time reads a 19-character date and time with a 'T'
 * or a space between them. It takes milliseconds from an optional fraction and ignores any text
 * after the seconds, unless a fraction has started. format_mt5_time writes whole seconds, and the
 * two must round-trip. The parts under them are tested too: parse_int_field reads a signed integer
 * from a byte range, and mt5_days_from_civil gives the day count since 1970-01-01.
 */
#include "mt5/mt5_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kr {
namespace {

// This many milliseconds are the instant the date cases below are built from.
constexpr std::int64_t BASE = 1709622489000;  // 2024-03-05T07:08:09

struct TimeCase {
  const char* text;
  std::optional<std::int64_t> want;
};

// A fraction keeps only its first three digits (".123456" gives 123), and a lone dot adds nothing.
// Suffixes like "Z", "ZZ" or "+02:00" are ignored, so no zone shift is applied. A seconds value of
// 60 rolls over into the next day.
TEST(ParseMt5Time, ReadsTheTerminalForms) {
  const TimeCase cases[] = {
      {"2024-03-05T07:08:09", BASE},
      {"2024-03-05 07:08:09", BASE},
      {"2024-03-05T07:08:09Z", BASE},
      {"2024-03-05T07:08:09ZZ", BASE},
      {"2024-03-05T07:08:09.5", BASE + 500},
      {"2024-03-05T07:08:09.05", BASE + 50},
      {"2024-03-05T07:08:09.123456", BASE + 123},
      {"2024-03-05T07:08:09.", BASE},
      {"2024-03-05T07:08:09.5Z", BASE + 500},
      {"2024-03-05T07:08:09+02:00", BASE},
      {"2024-03-05T07:08:09z", BASE},
      {"1970-01-01T00:00:00", 0},
      {"2024-03-05T23:59:60", 1709683200000},
      {"2024-03-06T00:00:00", 1709683200000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mt5_time(c.text), c.want) << c.text;
}

// The text must use exactly this layout. Fields out of range or negative are refused. Once a
// fraction starts, every character after the dot must be a digit.
TEST(ParseMt5Time, RefusesMalformedTexts) {
  const char* cases[] = {
      "2024-03-05T07:08:0",   // 18 bytes
      "2024/03/05T07:08:09",  // slashes
      "2024-03-05t07:08:09",  // lower-case t
      "2024-03-05T07-08-09",  // dashes for colons
      "2024-00-05T07:08:09",
      "2024-13-05T07:08:09",
      "2024-03-00T07:08:09",
      "2024-03-32T07:08:09",
      "2024-03-05T24:08:09",
      "2024-03-05T07:60:09",
      "2024-03-05T07:08:61",
      "2024-03-05T-1:08:09",
      "2024-03-05T07:-1:09",
      "2024-03-05T07:08:-1",
      "2024-03-05T07:08:09.5+02:00",  // "5+0" is no number
      "",
      "abcd-ef-ghTij:kl:mn",
      "2024-03-05T07:08:09.\xC3\xA9",  // a non-digit character in the fraction
  };
  for (const char* c : cases) EXPECT_EQ(parse_mt5_time(c), std::nullopt) << c;
}

// Days past a month's end roll into the next month rather than failing. A three-digit year may
// carry an explicit sign.
TEST(ParseMt5Time, DaysPastTheMonthCountOnAndSignedYears) {
  EXPECT_EQ(parse_mt5_time("2024-02-30T00:00:00"), parse_mt5_time("2024-03-01T00:00:00"));
  EXPECT_EQ(parse_mt5_time("2023-02-29T00:00:00"), parse_mt5_time("2023-03-01T00:00:00"));
  EXPECT_EQ(parse_mt5_time("+202-01-01T00:00:00"), mt5_days_from_civil(202, 1, 1) * 86400000);
  EXPECT_EQ(parse_mt5_time("-001-01-01T00:00:00"), mt5_days_from_civil(-1, 1, 1) * 86400000);
}

// The range is start to end, end excluded. It allows one optional sign followed by digits only.
// Empty ranges, end before start, end past the text, values beyond 64 bits and a start inside a
// multi-byte character all give nullopt.
TEST(ParseIntField, SignsDigitsAndBoundaries) {
  EXPECT_EQ(parse_int_field("x+12y", 1, 4), 12);
  EXPECT_EQ(parse_int_field("-7", 0, 2), -7);
  EXPECT_EQ(parse_int_field("12", 1, 1), std::nullopt);  // empty
  EXPECT_EQ(parse_int_field("12", 2, 1), std::nullopt);  // start after end
  EXPECT_EQ(parse_int_field("+", 0, 1), std::nullopt);
  EXPECT_EQ(parse_int_field("1 2", 0, 3), std::nullopt);
  EXPECT_EQ(parse_int_field("+-1", 0, 3), std::nullopt);  // one sign only
  EXPECT_EQ(parse_int_field("--1", 0, 3), std::nullopt);
  EXPECT_EQ(parse_int_field("-9223372036854775807", 0, 20), -9223372036854775807);
  EXPECT_EQ(parse_int_field("9223372036854775808", 0, 19), std::nullopt);  // too long for 64 bits
  EXPECT_EQ(parse_int_field("12", 0, 5), std::nullopt);
  // Position 1 lies inside the two-byte "é".
  EXPECT_EQ(parse_int_field("\xC3\xA9"
                            "5",
                            1, 3),
            std::nullopt);
  EXPECT_EQ(parse_int_field("\xC3\xA9"
                            "5",
                            2, 3),
            5);
}

// Dates before 1970 count negative, e.g. 1969-12-31 is day -1.
TEST(DaysFromCivil, KnownDates) {
  EXPECT_EQ(mt5_days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(mt5_days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(mt5_days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(mt5_days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(mt5_days_from_civil(2024, 3, 5), 19787);
}

// Times are floored to the second, so -1 ms falls in the previous second. Years below zero are
// written with a sign and three digits, and years past 9999 with all their digits.
TEST(FormatMt5Time, WritesServerTimeTexts) {
  const struct {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00"},
      {-1, "1969-12-31T23:59:59"},
      {999, "1970-01-01T00:00:00"},
      {1709622489999, "2024-03-05T07:08:09"},
      {mt5_days_from_civil(-1, 1, 1) * 86400000, "-001-01-01T00:00:00"},
      {mt5_days_from_civil(12345, 6, 7) * 86400000, "12345-06-07T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_mt5_time(c.ms), c.want) << c.ms;
}

TEST(FormatMt5Time, RoundTripsThroughTheReader) {
  // Each step is a whole number of seconds, so about 81 values spread across centuries on both
  // sides of 1970 must come back exactly.
  for (std::int64_t ms = -5'000'000'000'000; ms < 5'000'000'000'000; ms += 123'456'789'000) {
    EXPECT_EQ(parse_mt5_time(format_mt5_time(ms)), ms) << ms;
  }
  // The extremes must not overflow.
  EXPECT_FALSE(format_mt5_time(std::numeric_limits<std::int64_t>::min()).empty());
  EXPECT_FALSE(format_mt5_time(std::numeric_limits<std::int64_t>::max()).empty());
}

}  // namespace
}  // namespace kr
