/*
 * Tests the market helpers: which symbol names are accepted, how a realtime clock reading becomes
 * milliseconds, how bars are written as JSON, the timeframe table, market keys and compact JSON
 * text. Each test checks fixed inputs against expected outputs, and one reads the live clock. The
 * bar tests read their JSON output back to check it.
 */
#include "core/market.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.hpp"

namespace kr {
namespace {

TEST(IsValidSymbol, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Accepted symbols are 1 to 32 bytes of ASCII letters, digits, '#', '-', '.' or '_'; a slash,
  // space, colon, plus, NUL or non-ASCII byte makes a symbol invalid.
  const Case cases[] = {
      {"EURUSD", true},
      {"eurusd2", true},
      {"US30.cash", true},
      {"#AAPL", true},
      {"BTC-USD", true},
      {"XAU_USD", true},
      {"_", true},
      {"#-._", true},
      {std::string(32, 'A'), true},
      {"", false},
      {std::string(33, 'A'), false},
      {"EUR/USD", false},
      {"EUR USD", false},
      {"MT5:EURUSD", false},
      {"\xC3\x89URUSD", false},  // a non-ASCII letter
      {std::string("EUR\0", 4), false},
      {"EUR+", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_symbol(c.text), c.valid) << c.text;
}

TEST(NowMs, RealtimeReadingsRoundDownAndClampBefore1970) {
  struct Case {
    std::int64_t sec, nsec, ms;
  };
  // Worked cases: 1 s plus 500'000'000 ns gives 1000 + 500 = 1500 ms; 900'000 ns is 0.9 ms and
  // rounds down to 0; -1 s plus 999'999'999 ns lies before 1970 and clamps to 0.
  const Case cases[] = {
      {-1, 999'999'999, 0},  // before 1970
      {-86400, 0, 0},
      {0, 900'000, 0},         // 0.9 ms after the epoch
      {1, 500'000'000, 1500},  // 1.5 s
      {1'700'000'000, 123'999'999, 1'700'000'000'123},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_from_realtime(c.sec, c.nsec), c.ms) << c.sec;
}

TEST(NowMs, ReadsTheWallClock) {
  const auto t = now_ms();
  EXPECT_GT(t, 1'600'000'000'000);  // after 2020
  EXPECT_LT(t, 4'102'444'800'000);  // before 2100
}

TEST(BarsToJson, EmptyListIsEmptyArray) { EXPECT_EQ(bars_to_json({}), "[]"); }

TEST(BarsToJson, SortedKeysIntegerTimeAndNullForNonFinite) {
  // Fields run t, o, h, l, c, v, so the first bar has open 1.5, high 2, low 1, close 1.25 and a
  // NaN volume.
  const std::vector<Bar> bars{
      {-3'600'000, 1.5, 2, 1, 1.25, std::numeric_limits<double>::quiet_NaN()},
      {60'000, 1, 1, 1, 1, std::numeric_limits<double>::infinity()},
  };
  EXPECT_EQ(bars_to_json(bars), R"([{"c":1.25,"h":2,"l":1,"o":1.5,"t":-3600000,"v":null},)"
                                R"({"c":1,"h":1,"l":1,"o":1,"t":60000,"v":null}])");
}

// The longest numbers fit the room the writer sets aside for a bar.
TEST(BarsToJson, LongestNumbersReadBack) {
  // With INT64_MIN (20 characters) and this double (24 characters), every bar has its longest
  // number text.
  const double low = -2.2250738585072014e-308;
  const std::vector<Bar> bars(3, Bar{INT64_MIN, low, low, low, low, low});
  const auto value = parse_json(bars_to_json(bars));
  ASSERT_TRUE(value && value->size() == 3);
  for (const auto& bar : *value) {
    EXPECT_EQ(bar["t"], INT64_MIN);
    for (const char* k : {"c", "h", "l", "o", "v"}) EXPECT_EQ(bar[k].get<double>(), low);
  }
}

TEST(Timeframes, TableOrderAndLookup) {
  EXPECT_EQ(default_timeframes(),
            (std::vector<std::uint32_t>{60, 300, 900, 1800, 3600, 14400, 86400}));
  ASSERT_NE(find_timeframe(3600), nullptr);
  EXPECT_EQ(find_timeframe(3600)->name, "H1");
  // Timeframes 0 and 120 are not in the table, so the lookup gives nullptr.
  EXPECT_EQ(find_timeframe(0), nullptr);
  EXPECT_EQ(find_timeframe(120), nullptr);
}

TEST(MarketKey, UpperCasesTheSourceId) {
  EXPECT_EQ(market_key("mt5", "EURUSD"), "MT5:EURUSD");
  EXPECT_EQ(market_key("exness", "XAUUSDm"), "EXNESS:XAUUSDm");
}

TEST(JsonText, CompactSortedUtf8) {
  Json value = {{"z", 1}, {"a", "Tiếng Việt"}, {"m", std::nan("")}};
  EXPECT_EQ(to_json_text(value), "{\"a\":\"Tiếng Việt\",\"m\":null,\"z\":1}");
  EXPECT_FALSE(parse_json("{").has_value());
  // Text after the first value, as in "1 2", is refused, but white space around a value is
  // allowed.
  EXPECT_FALSE(parse_json("1 2").has_value());
  EXPECT_TRUE(parse_json(" [1] \n").has_value());
}

}  // namespace
}  // namespace kr
