// The quote stream thread of an Exness source: one signed WebSocket connection to the
// account's tick stream at a time, subscribed to what the chart pages want, each tick
// pushed to the pages as it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/market.hpp"
#include "core/quote_pages.hpp"

namespace kr {

// The source and its client are only declared here: their header includes this one for
// the waits below, the defaults of ExnessTimings (exness/exness_client.hpp).
class ExnessSource;
struct ExnessClient;
using ExnessSourceHandle = std::shared_ptr<ExnessSource>;

inline constexpr std::int64_t IDLE_POLL_MS = 500;
inline constexpr std::int64_t SUBSCRIBE_GAP_MS = 1050;
inline constexpr std::int64_t WS_READ_TIMEOUT_SECS = 25;
// Bound of the look-up, connect, TLS and opening handshake of one connection together.
inline constexpr std::int64_t WS_OPEN_TIMEOUT_SECS = 30;
inline constexpr std::int64_t BACKOFF_START_SECS = 2;
inline constexpr std::int64_t BACKOFF_MAX_SECS = 60;
inline constexpr std::size_t SUBSCRIBE_BATCH = 20;
inline constexpr std::int32_t MAX_SILENT_TIMEOUTS = 5;
// Most text frames read into one batch of ticks before it goes to the pages.
inline constexpr std::size_t TICK_BATCH_FRAMES = 32;
inline constexpr std::string_view QUOTE_SUBPROTOCOL = "exness-ws-protocol";

struct ExnessTick {
  std::string instrument;  // empty only in the probe of a read time-out
  double bid = 0;
  double ask = 0;
  std::int64_t time = 0;
};

struct QuoteSession {
  ExnessSourceHandle source;
  QuotePagesHandle pages;
  std::vector<std::string> instruments;  // subscribed on this connection, in sending order
};

// "EXNESS:NAME" -> "NAME"; any other key (another source, "exness:" in lower case) none.
std::optional<std::string> strip_exness_prefix(std::string key);

// The instrument names the pages want, in the order the subscription set gives them.
std::vector<std::string> wanted_instruments(QuotePages& pages);

// Broadcasts the tick (unless it is the probe) and answers whether the connection may go
// on: false when the source is stopped or the pages want something not subscribed here.
bool dispatch_tick(QuoteSession& session, ExnessTick tick);

// The ticks of the frames that arrived together, handed over as one batch: as if each
// went through dispatch_tick, with the stop flag read before the batch and the
// subscriptions after it. `ticks` is emptied.
bool dispatch_ticks(QuoteSession& session, std::vector<ExnessTick>& ticks);

// A tick of one text frame, or none when the frame is to be ignored. A tick without a
// readable time gets now_ms().
std::optional<ExnessTick> read_tick(std::string_view text);

// {"id":"ticks-K","subscribe":{"event":"ticks","instruments":[...]}}
std::string subscribe_message(std::size_t batch, std::span<const std::string> names);

// "wss://" + base_url without "https://" + "/v1/server-events/accounts/" + account + "/ws/ticks"
std::string quote_stream_url(const ExnessClient& client);

// The cycles until the source's stop flag is found set. Every wait (idle, back-off,
// subscribe gap, the stream's open and reads, the REST client's spacing) ends at once
// on the source's stop: the thread then closes an open connection and returns.
void exness_quote_loop(ExnessSourceHandle source, QuotePagesHandle pages);

// The body of the source's detached worker thread.
void quote_thread_start(ExnessSourceHandle source, QuotePagesHandle pages);

}  // namespace kr
