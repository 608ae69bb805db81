// The MarketSource of one MetaTrader 5 terminal: Market Watch symbols as markets, chart
// history with the still-open bar completed from one-minute bars, the trade permission
// over MCP, the server-time offset and the status text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/market.hpp"
#include "core/market_source.hpp"
#include "core/source_clock.hpp"
#include "core/synchronized.hpp"
#include "mt5/mcp_client.hpp"
#include "platform/clock.hpp"

namespace kr {

inline constexpr std::int64_t TIME_OFFSET_MAX_AGE_S = 1800;
inline constexpr std::int64_t SYMBOL_CACHE_MAX_AGE_S = 300;
inline constexpr std::uint64_t MT5_MAX_BARS = 5000;

// Locks: `time_offset_`, `symbol_cache_` and the status text each have their own, held
// only to read or replace the value, never across a tool call and never two at once. The
// one lock held across I/O is the client's MCP session lock (see Mt5Client::call_tool).
// The caches' ages, the quote times without a server time and the poll thread's pauses
// all read the source's one clock.
class Mt5Source final : public ClockedSource {
 public:
  Mt5Source(std::unique_ptr<ToolCaller> client, SourceClockHandle clock = real_source_clock());

  // The shared source around a client: no cached offset or list, status "connecting".
  static std::shared_ptr<Mt5Source> create(std::unique_ptr<Mt5Client> client);

  std::string_view id() const override { return "mt5"; }
  std::string_view name() const override { return "MT5"; }
  Result<std::vector<MarketEntry>> symbols() override;
  Result<std::string> history(const MarketEntry& entry, std::uint32_t tf,
                              std::optional<std::int64_t> end, std::uint64_t n) override;

  // Sets the status text from one tool call's outcome and gives the value or the
  // error's text.
  Result<Json> record_status(Mt5Result<Json> outcome);
  // Server time minus UTC in ms, a multiple of 15 minutes; kept 1800 s.
  Result<std::int64_t> server_time_offset();
  // true/false from the terminal; nullopt when it gives no boolean or the call fails.
  std::optional<bool> mt5_trade_allowed() override;

  // One tool call, unrecorded.
  Mt5Result<Json> call_tool(std::string_view name, Json arguments);
  Mt5Result<ChartHistory> call_chart_history(Json arguments);

 private:
  // The status text from one call's outcome, as record_status sets it.
  template <class T>
  void record_outcome(const Mt5Result<T>& outcome) {
    if (outcome)
      set_status_ok();
    else
      set_status_error(mt5_error_text(outcome.error()));
  }

  struct Offset {
    std::int64_t offset;
    SteadyClock::time_point fetched_at;
  };
  struct SymbolList {
    std::vector<MarketEntry> entries;
    SteadyClock::time_point fetched_at;
  };

  std::unique_ptr<ToolCaller> client_;
  Synchronized<std::optional<Offset>> time_offset_;
  Synchronized<std::optional<SymbolList>> symbol_cache_;
};

// One Market Watch item as a market, or nullopt for an item without a valid symbol.
std::optional<MarketEntry> next_mt5_market_entry(const Json& item);

// The bars of a get_chart_history answer (as read_chart_history reads them, with server
// times) in UTC: ascending t, the first of equal times kept.
std::vector<Bar> parse_history_bars(std::vector<Bar> bars, std::int64_t offset);

// One-minute bars folded into one bar opening at t; nullopt for no bars.
std::optional<Bar> fold_m1_bars(const std::vector<Bar>& bars, std::int64_t t);

std::vector<MarketEntry> clone_market_entries(const std::vector<MarketEntry>& entries);

// Room for one more bar.
void grow_bar_list(std::vector<Bar>& bars);

}  // namespace kr
