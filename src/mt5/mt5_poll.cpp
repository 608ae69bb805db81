/*
 * Gathers MT5 quotes for the markets pages subscribe to and runs the polling loop. A pass turns
 * the "MT5:" keys into symbols. It then asks the source once for the whole Market Watch (five or
 * more symbols) or once per symbol. It keeps only items for wanted symbols with a positive bid
 * whose (bid, ask) differs from what `last_sent` holds, stamped in UTC milliseconds. The loop
 * repeats passes timed on the source's clock, and the start function runs it on a detached thread
 * that holds the source and the pages until it ends.
 */
#include "mt5/mt5_poll.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "mt5/mt5_time.hpp"
#include "platform/fatal.hpp"

namespace kr {

namespace {

// The items move out of the answer: a copy of a terminal's value would be recursive.
void append_symbols(Json& result, std::vector<Json>& items) {
  // A failed or malformed answer leaves `items` as it was, so one bad call drops only its own
  // symbols.
  if (!result.is_object()) return;
  const auto list = result.find("symbols");
  if (list == result.end() || !list->is_array()) return;
  for (Json& item : list->get_ref<Json::array_t&>()) items.push_back(std::move(item));
}

}  // namespace

std::optional<std::string> strip_mt5_prefix(std::string key) {
  // Case matters here. For example, "MT5:EURUSD" gives "EURUSD", while "mt5:EURUSD" gives nullopt.
  if (!key.starts_with("MT5:")) return std::nullopt;
  key.erase(0, 4);
  return key;
}

std::chrono::milliseconds mt5_poll_pause(std::chrono::milliseconds elapsed,
                                         const Mt5PollTimings& timings) {
  // With the defaults, a 300 ms pass leaves 700 ms and a 900 ms pass leaves 100 ms, raised to 200.
  // A pass over the period gives 0, also raised to 200, so passes never run back to back.
  const auto remaining =
      elapsed >= timings.period ? std::chrono::milliseconds(0) : timings.period - elapsed;
  return std::max(remaining, timings.min_pause);
}

std::vector<Json> next_symbol_quotes(Mt5Source& source, const std::vector<std::string>& wanted) {
  std::vector<Json> items;
  for (const std::string& symbol : wanted) {
    auto result =
        source.record_status(source.call_tool("get_marketwatch_symbols", Json{{"symbol", symbol}}));
    if (result) append_symbols(*result, items);
  }
  return items;
}

std::vector<Quote> mt5_pass_quotes(Mt5Source& source, const std::set<std::string>& keys,
                                   LastSent& last_sent) {
  std::vector<Quote> quotes;
  std::vector<std::string> wanted;
  for (const std::string& key : keys) {
    if (auto symbol = strip_mt5_prefix(key)) wanted.push_back(std::move(*symbol));
  }
  // With no MT5 key the pass makes no tool call at all, not even for the offset.
  if (wanted.empty()) return quotes;

  // A failed offset read counts as 0, so the server times below are then taken as UTC unchanged.
  const std::int64_t offset = source.server_time_offset().value_or(0);

  std::vector<Json> items;
  // The bulk answer lists every Market Watch symbol, which is why each item is checked against
  // `sorted` below.
  if (wanted.size() >= MT5_BULK_FROM) {
    auto result = source.record_status(source.call_tool("get_marketwatch_symbols", Json::object()));
    if (result) append_symbols(*result, items);
  } else {
    items = next_symbol_quotes(source, wanted);
  }

  // Sorted copy for the membership test; a pass may see hundreds of items.
  std::vector<std::string> sorted = wanted;
  std::ranges::sort(sorted);
  for (const Json& item : items) {
    const Json* symbol_it = json_member(item, "symbol");
    if (!symbol_it || !symbol_it->is_string()) continue;
    const std::string& symbol = symbol_it->get_ref<const std::string&>();
    if (!std::ranges::binary_search(sorted, symbol)) continue;
    const Json* bid_it = json_member(item, "bid");
    if (!bid_it || !bid_it->is_number()) continue;
    const double bid = bid_it->get<double>();
    const Json* ask_it = json_member(item, "ask");
    const double ask = ask_it && ask_it->is_number() ? ask_it->get<double>() : bid;
    // The negation also skips a NaN bid, along with zero and negative ones.
    if (!(bid > 0)) continue;
    const auto last = last_sent.find(symbol);
    // An unchanged pair is not sent again; the map keeps the last pair per symbol across passes.
    if (last != last_sent.end() && last->second.first == bid && last->second.second == ask)
      continue;
    last_sent.insert_or_assign(symbol, std::pair{bid, ask});

    std::int64_t t = 0;
    std::optional<std::int64_t> server_time;
    if (const Json* time_it = json_member(item, "update_time"); time_it && time_it->is_string()) {
      server_time = parse_mt5_time(time_it->get_ref<const std::string&>());
    }
    // With a +3 h offset, an update_time parsing to server ms S gives S - 10,800,000. An item
    // without a parsable time gets the wall clock now.
    t = server_time ? *server_time - offset : source.clock()->wall_ms();
    quotes.push_back(Quote{"MT5:" + symbol, bid, ask, t});
  }
  return quotes;
}

void run_mt5_poll_pass(Mt5Source& source, const std::set<std::string>& keys, LastSent& last_sent,
                       const std::function<void(const Quote&)>& broadcast) {
  for (const Quote& quote : mt5_pass_quotes(source, keys, last_sent)) broadcast(quote);
}

void poll_mt5_quotes(Mt5Source& source, QuotePages& pages, const Mt5PollTimings& timings) {
  LastSent last_sent;
  // The stop flag is checked once here; after that only the sleep's result ends the loop.
  if (source.stopped()) return;
  for (;;) {
    const auto t0 = source.clock()->steady_now();
    try {
      // The keys are read anew each pass, so a new subscription shows in the next pass.
      const auto quotes = mt5_pass_quotes(source, pages.subscribed_keys(), last_sent);
      if (!quotes.empty()) pages.broadcast_quotes(quotes);
    } catch (const std::exception&) {
      // Nothing in a pass should throw; if it does, that pass is lost, not the thread.
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(source.clock()->steady_now() - t0);
    // The pause counts from the pass's start, so passes begin about one period apart while they
    // stay shorter than it.
    if (source.sleep_unless_stopped(mt5_poll_pause(elapsed, timings))) return;
  }
}

void start_mt5_poll_thread(std::shared_ptr<Mt5Source> source, QuotePagesHandle pages,
                           Mt5PollTimings timings) {
  try {
    std::thread([source = std::move(source), pages = std::move(pages), timings]() mutable {
      poll_mt5_quotes(*source, *pages, timings);
      // Releasing both handles here, on the poll thread, ends its share of the source and the
      // pages as soon as the loop returns.
      pages.reset();
      source.reset();
    }).detach();
  } catch (const std::system_error&) {
    // The std::thread constructor throws std::system_error when no thread can be made.
    fatal("cannot start the MT5 quote thread");
  }
}

}  // namespace kr
