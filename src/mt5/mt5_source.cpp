/*
 * Implements the MT5 market source on top of one tool caller. record_status and record_outcome
 * turn each call's outcome into the shared status text. Two locked caches, aged on the source
 * clock's steady time, keep the server-time offset for 1800 s and the Market Watch list for 300 s.
 * history converts between the page's UTC milliseconds and the terminal's server times through
 * that offset, and widens its window once when too few bars come back. For live charts above one
 * minute it builds the still-open bar from one-minute bars.
 */
#include "mt5/mt5_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/civil_time.hpp"
#include "core/saturating.hpp"
#include "mt5/mt5_time.hpp"

namespace kr {

// Page-given ends can be anything; the window arithmetic saturates rather than wrap.
namespace {

// The least window a history request asks for.
constexpr std::int64_t WEEK_MS = 604'800'000;
// The step the server-time offset is rounded to.
constexpr std::int64_t QUARTER_HOUR_MS = 900'000;

}  // namespace

Mt5Source::Mt5Source(std::unique_ptr<ToolCaller> client, SourceClockHandle clock)
    : ClockedSource(std::move(clock)), client_(std::move(client)) {}

std::shared_ptr<Mt5Source> Mt5Source::create(std::unique_ptr<Mt5Client> client) {
  return std::make_shared<Mt5Source>(std::move(client));
}

Mt5Result<Json> Mt5Source::call_tool(std::string_view name, Json arguments) {
  return client_->call_tool(name, std::move(arguments));
}

Mt5Result<ChartHistory> Mt5Source::call_chart_history(Json arguments) {
  return client_->call_chart_history(std::move(arguments));
}

// The text set as status is also the failure's text, so callers and the status show the same
// words.
Result<Json> Mt5Source::record_status(Mt5Result<Json> outcome) {
  if (outcome) {
    set_status_ok();
    return std::move(*outcome);
  }
  std::string text = mt5_error_text(outcome.error());
  set_status_error(text);
  return fail(std::move(text));
}

Result<std::int64_t> Mt5Source::server_time_offset() {
  const auto now = clock()->steady_now();
  const auto cached = time_offset_.copy();
  // A cached offset serves until 1800 whole seconds have passed on the steady clock.
  if (cached && std::chrono::duration_cast<std::chrono::seconds>(now - cached->fetched_at).count() <
                    TIME_OFFSET_MAX_AGE_S) {
    return cached->offset;
  }
  auto result = record_status(call_tool("get_time_information", Json::object()));
  if (!result) return fail(std::move(result.error()));
  const auto server = mt5_time_member(*result, "trade_server_last_known_time");
  const auto utc = mt5_time_member(*result, "utc_time");
  if (!server || !utc) return fail("MT5 không báo giờ server / MT5 gave no server time");
  const std::int64_t diff = *server - *utc;
  // Rounding to 15 minutes absorbs the gap between the two readings. For example, a 10,802,000 ms
  // difference is 12.0022 quarter hours, which rounds to 12, an offset of 10,800,000.
  const std::int64_t offset =
      static_cast<std::int64_t>(
          std::round(static_cast<double>(diff) / static_cast<double>(QUARTER_HOUR_MS))) *
      QUARTER_HOUR_MS;
  time_offset_.set(Offset{offset, clock()->steady_now()});
  return offset;
}

std::optional<MarketEntry> next_mt5_market_entry(const Json& item) {
  const Json* it = json_member(item, "symbol");
  if (!it || !it->is_string()) return std::nullopt;
  const std::string& symbol = it->get_ref<const std::string&>();
  // Items with an invalid symbol are dropped rather than failing the whole list.
  if (!is_valid_symbol(symbol)) return std::nullopt;
  return MarketEntry{market_key("mt5", symbol), "mt5", symbol};
}

std::vector<MarketEntry> clone_market_entries(const std::vector<MarketEntry>& entries) {
  return entries;
}

void grow_bar_list(std::vector<Bar>& bars) { bars.reserve(bars.size() + 1); }

Result<std::vector<MarketEntry>> Mt5Source::symbols() {
  const auto now = clock()->steady_now();
  auto cached = symbol_cache_.with_lock(
      [&](const std::optional<SymbolList>& list) -> std::optional<std::vector<MarketEntry>> {
        if (list &&
            std::chrono::duration_cast<std::chrono::seconds>(now - list->fetched_at).count() <
                SYMBOL_CACHE_MAX_AGE_S) {
          // The entries are copied while the lock is held, so a later replacement of the cache
          // cannot touch the copy.
          return clone_market_entries(list->entries);
        }
        return std::nullopt;
      });
  if (cached) return std::move(*cached);

  auto result = record_status(call_tool("get_marketwatch_symbols", Json::object()));
  if (!result) return fail(std::move(result.error()));
  std::vector<MarketEntry> entries;
  // An answer without a "symbols" array gives an empty list, and that empty list is cached too.
  if (const Json* list = json_member(*result, "symbols"); list && list->is_array()) {
    entries.reserve(list->size());
    for (const Json& item : list->get_ref<const Json::array_t&>()) {
      if (auto entry = next_mt5_market_entry(item)) entries.push_back(std::move(*entry));
    }
  }
  symbol_cache_.set(SymbolList{clone_market_entries(entries), clock()->steady_now()});
  return entries;
}

std::vector<Bar> parse_history_bars(std::vector<Bar> bars, std::int64_t offset) {
  // Bars come back in server time; subtracting the offset gives UTC, saturating at the int64 ends.
  for (Bar& bar : bars) bar.t = add_sat(bar.t, -offset);
  sort_unique_bars(bars);
  return bars;
}

// Expects bars ascending, as parse_history_bars leaves them. Open comes from the first bar, close
// from the last, high and low are the extremes and volume is the sum.
std::optional<Bar> fold_m1_bars(const std::vector<Bar>& bars, std::int64_t t) {
  if (bars.empty()) return std::nullopt;
  Bar out;
  out.t = t;
  out.o = bars.front().o;
  out.c = bars.back().c;
  double high = std::numeric_limits<double>::lowest();
  double low = std::numeric_limits<double>::max();
  double volume = 0;
  for (const Bar& bar : bars) {
    if (bar.h > high) high = bar.h;  // a NaN compares false and never replaces it
    if (bar.l < low) low = bar.l;
    volume += bar.v;
  }
  out.h = high;
  out.l = low;
  out.v = volume;
  return out;
}

Result<std::string> Mt5Source::history(const MarketEntry& entry, std::uint32_t tf,
                                       std::optional<std::int64_t> end, std::uint64_t n) {
  const Timeframe* frame = find_timeframe(tf);
  if (!frame) return fail("khung không hỗ trợ / unsupported time frame");
  if (!is_valid_symbol(entry.symbol)) return fail("mã không hợp lệ / bad symbol");
  // n is kept within 1..5000 so the limit and the window stay bounded.
  if (n == 0) n = 1;
  if (n > MT5_MAX_BARS) n = MT5_MAX_BARS;

  const auto offset_result = server_time_offset();
  if (!offset_result) return fail(offset_result.error());
  const std::int64_t offset = *offset_result;

  const std::int64_t tf_ms = std::int64_t{tf} * 1000;
  // Without `end` the window reaches one frame past now, so the newest bar falls inside it.
  const std::int64_t base = end ? *end : add_sat(clock()->wall_ms(), tf_ms);
  // `to` is in server time: the base plus the offset, plus one more frame.
  const std::int64_t to = add_sat(add_sat(base, offset), tf_ms);
  const std::int64_t span = static_cast<std::int64_t>(n) * tf_ms;

  std::vector<Bar> bars;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t k = attempt == 0 ? 2 : 12;
    const std::int64_t wide = mul_sat(k, span);
    // For H1 (tf 3600) and n 100, span is 360,000,000 ms. The first window, 2 × span =
    // 720,000,000, exceeds a week and is used; smaller requests fall back to a week.
    const std::int64_t window = wide > WEEK_MS ? wide : WEEK_MS;
    const std::int64_t from = add_sat(to, -window);
    Json args = {{"datetime_from", format_mt5_time(from)},
                 {"datetime_to", format_mt5_time(to)},
                 {"limit", n},
                 {"period", frame->name},
                 {"symbol", entry.symbol}};
    auto result = call_chart_history(std::move(args));
    record_outcome(result);
    if (!result) return fail(mt5_error_text(result.error()));
    const std::int64_t avail =
        result->available_from.value_or(std::numeric_limits<std::int64_t>::min());
    bars = parse_history_bars(std::move(result->bars), offset);
    // With an explicit end, only bars opening before it are kept.
    if (end) std::erase_if(bars, [&](const Bar& bar) { return bar.t >= *end; });
    // The twelve-fold window is tried only when the first gave fewer than n bars and the
    // terminal's data start before `from`, so more bars can exist.
    if (!(attempt == 0 && bars.size() < n && avail < from)) break;
  }

  if (!end && tf > 60) {
    const std::int64_t server_now = add_sat(clock()->wall_ms(), offset);
    // For example, on H1 with server time 10:37, bar_start is 10:00 server time.
    const std::int64_t bar_start = floor_div(server_now, tf_ms) * tf_ms;
    // The comparison is made in server time. A last bar already at bar_start means the terminal
    // sent the open bar itself.
    if (bars.empty() || add_sat(bars.back().t, offset) < bar_start) {
      // The minute request spans from the frame's start to two minutes past now. A failed minute
      // call leaves the bars and the status untouched.
      Json args = {{"datetime_from", format_mt5_time(bar_start)},
                   {"datetime_to", format_mt5_time(add_sat(server_now, 120'000))},
                   {"limit", 1440},
                   {"period", "M1"},
                   {"symbol", entry.symbol}};
      if (auto m1 = call_chart_history(std::move(args))) {
        const std::vector<Bar> minutes = parse_history_bars(std::move(m1->bars), offset);
        // The folded bar opens at bar_start converted to UTC, matching the other bars.
        if (auto open = fold_m1_bars(minutes, add_sat(bar_start, -offset))) {
          grow_bar_list(bars);
          bars.push_back(*open);
        }
      }
    }
  }

  // Keeps the newest n bars; the added open bar can push the count one over.
  if (bars.size() > n) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(n));
  return bars_to_json(bars);
}

std::optional<bool> Mt5Source::mt5_trade_allowed() {
  // The call is unrecorded, so this check never changes the status text.
  auto result = call_tool("get_trading_account_info", Json::object());
  if (!result) return std::nullopt;
  const Json* terminal = json_member(*result, "terminal");
  // A missing "terminal" member or a non-boolean flag gives nullopt rather than false.
  if (!terminal) return std::nullopt;
  const Json* allowed = json_member(*terminal, "mcp_trade_allowed");
  if (!allowed || !allowed->is_boolean()) return std::nullopt;
  return allowed->get<bool>();
}

}  // namespace kr
