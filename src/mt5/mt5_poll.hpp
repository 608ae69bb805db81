// The live-quote thread of one MT5 source: about once a second it asks the terminal for
// the bid and ask of the MT5 markets that pages subscribe to, and hands every changed
// price to the pages.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/market.hpp"
#include "core/quote_pages.hpp"
#include "mt5/mt5_source.hpp"

namespace kr {

inline constexpr std::chrono::milliseconds MT5_POLL_PERIOD{1000};
inline constexpr std::chrono::milliseconds MT5_POLL_MIN_PAUSE{200};
// The cadence of the passes: the program's by default; tests shorten it.
struct Mt5PollTimings {
  std::chrono::milliseconds period = MT5_POLL_PERIOD;
  std::chrono::milliseconds min_pause = MT5_POLL_MIN_PAUSE;
};
// From this many wanted symbols on, one bulk call replaces the per-symbol calls.
inline constexpr std::size_t MT5_BULK_FROM = 5;

// Symbol to the (bid, ask) last handed to the broadcast.
using LastSent = std::map<std::string, std::pair<double, double>, std::less<>>;

// The rest of a key after "MT5:", or nullopt for any other key.
std::optional<std::string> strip_mt5_prefix(std::string key);

// The pause after a pass that took `elapsed`: the rest of the period (a second), never
// under the least pause (200 ms).
std::chrono::milliseconds mt5_poll_pause(std::chrono::milliseconds elapsed,
                                         const Mt5PollTimings& timings = {});

// The per-symbol form of a pass: one call per wanted symbol, then its items in answer
// order; failed calls add nothing.
std::vector<Json> next_symbol_quotes(Mt5Source& source, const std::vector<std::string>& wanted);

// One pass over the given keys: the changed quotes, in answer order; updates last_sent.
std::vector<Quote> mt5_pass_quotes(Mt5Source& source, const std::set<std::string>& keys,
                                   LastSent& last_sent);
// The same, each changed quote handed to `broadcast`.
void run_mt5_poll_pass(Mt5Source& source, const std::set<std::string>& keys, LastSent& last_sent,
                       const std::function<void(const Quote&)>& broadcast);

// The thread body: passes and pauses until the source's stop flag is found set. A pass's
// changed quotes go to the pages together; the pass is timed and the pause slept on the
// source's clock, so a stop request ends the pause at once.
void poll_mt5_quotes(Mt5Source& source, QuotePages& pages, const Mt5PollTimings& timings = {});

// Starts the detached thread; it keeps both handles until it ends. A thread that cannot
// be started ends the process.
void start_mt5_poll_thread(std::shared_ptr<Mt5Source> source, QuotePagesHandle pages,
                           Mt5PollTimings timings = {});

}  // namespace kr
