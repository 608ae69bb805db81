#include "exness/timestamp.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(Timestamp, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"2024-03-05T07:08:09Z", 1709622489000},
      {"2024-03-05 07:08:09Z", 1709622489000},
      {"2024-03-05T07:08:09z", 1709622489000},
      {"2024-03-05T07:08:09.000", 1709622489000},
      {"2024-03-05T07:08:09.", 1709622489000},
      {"2024-03-05T07:08:09.5+01:00", 1709618889500},
      {"2024-03-05T07:08:09.05Z", 1709622489050},
      {"2024-03-05T07:08:09.123456Z", 1709622489123},
      {"2024-03-05T07:08:09+07:00", 1709597289000},
      {"2024-03-05T07:08:09-05:30", 1709622489000 + 19800000},
      {"2024-03-05T07:08:09+07x00", 1709597289000},
      {"2024-03-05T07:08:60Z", 1709622540000},
      {"2024-02-30T00:00:00Z", 1709251200000},  // 1 March 2024
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"+202-01-01T00:00:00Z", -645749LL * 86400000},  // Python: date(202,1,1) - date(1970,1,1)
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-03-05T07:08:09+0700", std::nullopt},
      {"2024-03-05T07:08:09 UTC", std::nullopt},
      {"2024-03-05T07:08:09ZZ", std::nullopt},
      {"2024-13-05T07:08:09Z", std::nullopt},
      {"2024-03-00T07:08:09Z", std::nullopt},
      {"2024-03-05T24:08:09Z", std::nullopt},
      {"2024-03-05T07:60:09Z", std::nullopt},
      {"2024-03-05T07:08:61Z", std::nullopt},
      {"2024-03-05T-1:08:09Z", std::nullopt},
      {"2024-03-05T07:-1:09Z", std::nullopt},
      {"2024-03-05T07:08:-1Z", std::nullopt},
      {"2024/03/05T07:08:09Z", std::nullopt},
      {"20x4-03-05T07:08:09Z", std::nullopt},
      {"2024-03-05X07:08:09Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.want) << c.text;
}

TEST(Timestamp, NegativeYearAndDays) {
  EXPECT_EQ(exness_days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(exness_days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(exness_days_from_civil(-1, 12, 31), -719529);
  EXPECT_EQ(parse_timestamp("-001-12-31T00:00:00Z"), -719529LL * 86400000);
}

// An optional "+" or "-", then digits only.
TEST(Timestamp, ParseField) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"+12", 12},
      {"-07", -7},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x5", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string_view text = c.text;
    EXPECT_EQ(parse_field(text, 0, text.size()), c.value) << text;
  }
  EXPECT_EQ(parse_field("12", 1, 1), std::nullopt);
  EXPECT_EQ(parse_field("12", 1, 3), std::nullopt);
  EXPECT_EQ(parse_field("x12y", 1, 3), 12);
}

}  // namespace
}  // namespace kr
