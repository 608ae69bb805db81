// The vocabulary every price source and the chart server share: markets, bars, quotes,
// time frames and the symbol rule.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace kr {

// One market a source offers. `key` is the market key: the upper-case source id, ":"
// and `symbol` ("MT5:EURUSD"); `src` is the source id ("mt5", "exness").
struct MarketEntry {
  std::string key;
  std::string src;
  std::string symbol;

  friend bool operator==(const MarketEntry&, const MarketEntry&) = default;
};

// One price bar; `t` is its open time in ms since the Unix epoch (UTC).
struct Bar {
  std::int64_t t = 0;
  double o = 0;
  double h = 0;
  double l = 0;
  double c = 0;
  double v = 0;
};

// One price update from a source's worker thread; `t` in ms since the Unix epoch.
struct Quote {
  std::string key;
  double bid = 0;
  double ask = 0;
  std::int64_t t = 0;
};

struct Timeframe {
  std::uint32_t seconds;
  std::string_view name;
};

inline constexpr std::array<Timeframe, 7> TIMEFRAMES{{
    {60, "M1"},
    {300, "M5"},
    {900, "M15"},
    {1800, "M30"},
    {3600, "H1"},
    {14400, "H4"},
    {86400, "D1"},
}};

// The row of TIMEFRAMES with these seconds, or nullptr.
const Timeframe* find_timeframe(std::uint32_t seconds);

// 1 to 32 bytes, each an ASCII letter or digit or one of "#-._".
bool is_valid_symbol(std::string_view text);

// "MT5:" + symbol for source id "mt5": the id in ASCII upper case, ":" and the symbol.
std::string market_key(std::string_view source_id, std::string_view symbol);

// The bars as one compact JSON array, each {"c","h","l","o","t","v"} (keys in byte-wise
// order), numbers as core/json_write.hpp writes them: NaN and infinities as null, "t" an
// integer. This text is what a page's "klines" reply carries.
std::string bars_to_json(const std::vector<Bar>& bars);

// Sorts by open time, keeping the first of bars with equal times (stable).
void sort_unique_bars(std::vector<Bar>& bars);

// The seconds column of TIMEFRAMES in table order.
std::vector<std::uint32_t> default_timeframes();

}  // namespace kr
