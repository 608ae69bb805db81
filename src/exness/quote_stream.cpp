#include "exness/quote_stream.hpp"

#include <algorithm>
#include <expected>

#include "core/json.hpp"
#include "exness/exness_source.hpp"
#include "exness/timestamp.hpp"
#include "net/ws_client.hpp"

namespace kr {

namespace {

constexpr std::string_view PREFIX = "EXNESS:";
constexpr std::string_view TICKS_PATH = "/ws/ticks";

std::string ticks_path(const ExnessClient& client) {
  return "/v1/server-events/accounts/" + client.account + std::string(TICKS_PATH);
}

// How a connection ended: its error text, or none when it ended without one (the source
// was stopped, or the pages want an instrument it did not subscribe, or none at all).
using ConnectionEnd = std::optional<std::string>;

// A Close frame, and the end without error.
ConnectionEnd close_quietly(net::WsClient& ws) {
  ws.close();
  return std::nullopt;
}

// The opening handshake's subprotocol and signed headers, the broker's network, and the
// source's stop, which ends the open and every read at once.
net::WsOptions stream_options(const QuoteSession& session, const ExnessClient& client) {
  net::WsOptions options;
  options.subprotocol = std::string(QUOTE_SUBPROTOCOL);
  options.tls = client.tls;
  options.resolver = client.options.network.resolver;
  options.default_port = client.options.network.port;
  options.open_timeout = session.source->options().timings.ws_open_timeout;
  // The signed headers travel with every redirect: only to the broker's own hosts.
  options.redirect_host_allowed = [](std::string_view host) {
    return is_broker_url("https://" + std::string(host));
  };
  for (auto& h : sign_request(client, ticks_path(client), session.source->clock()->wall_ms()))
    options.headers.push_back({std::string(h.name), std::move(h.value)});
  options.stop = session.source->clock()->stop_token();
  return options;
}

// The open stream, its read time-out set, or the error text.
std::expected<std::unique_ptr<net::WsClient>, std::string> open_stream(const QuoteSession& session,
                                                                       const ExnessClient& client) {
  auto opened = net::WsClient::connect(quote_stream_url(client), stream_options(session, client));
  if (opened) {
    (*opened)->set_read_timeout(session.source->options().timings.ws_read_timeout);
    return std::move(*opened);
  }
  switch (opened.error()) {
    case net::WsOpenError::bad_url:
      return std::unexpected("bad ws url");
    case net::WsOpenError::bad_header:
      return std::unexpected(std::string(BAD_HEADER));
    case net::WsOpenError::open:
      break;
  }
  return std::unexpected("không mở được luồng giá Exness / cannot open the Exness quote stream");
}

enum class Subscribed { all, stopped, send_failed };

// The session's instruments in messages of SUBSCRIBE_BATCH, the gap before each but the
// first.
Subscribed subscribe_all(const QuoteSession& session, net::WsClient& ws) {
  const std::span<const std::string> names(session.instruments);
  for (std::size_t k = 0, at = 0; at < names.size(); ++k, at += SUBSCRIBE_BATCH) {
    if (k > 0 &&
        session.source->sleep_unless_stopped(session.source->options().timings.subscribe_gap))
      return Subscribed::stopped;
    const auto batch = names.subspan(at, std::min(SUBSCRIBE_BATCH, names.size() - at));
    if (!ws.send_text(subscribe_message(k, batch))) return Subscribed::send_failed;
  }
  return Subscribed::all;
}

// Ticks whose frames arrived together, handed to the pages as one batch (one wake-up per
// page): after each tick the frames already received are read without waiting, and the
// batch goes when the next read would wait, something else than a text frame comes, or
// it holds TICK_BATCH_FRAMES text frames, so that a stream that never pauses still
// reaches the pages and its stop and subscriptions are seen.
class TickBatch {
 public:
  bool empty() const { return ticks_.empty(); }
  // One text frame read: its tick, if it is one, joins the batch. true when it is full.
  bool add(std::optional<ExnessTick> tick) {
    if (tick) ticks_.push_back(std::move(*tick));
    return !ticks_.empty() && ++frames_ == TICK_BATCH_FRAMES;
  }
  // dispatch_ticks: whether the connection may go on. The batch is empty again.
  bool hand_over(QuoteSession& session) {
    frames_ = 0;
    return dispatch_ticks(session, ticks_);
  }

 private:
  std::vector<ExnessTick> ticks_;
  std::size_t frames_ = 0;  // text frames read since its first tick
};

// Reads until the connection ends.
ConnectionEnd read_stream(QuoteSession& session, net::WsClient& ws) {
  using Kind = net::WsClient::Message::Kind;
  TickBatch batch;
  std::int32_t silent = 0;
  for (;;) {
    const auto message = batch.empty() ? ws.read() : ws.read_received();
    if (message.kind == Kind::text) {
      silent = 0;
      if (batch.add(read_tick(message.data)) && !batch.hand_over(session)) return close_quietly(ws);
      continue;
    }
    if (message.kind == Kind::binary) continue;
    // Anything else ends the batch first: its ticks reach the pages before what follows.
    if (!batch.empty()) {
      if (!batch.hand_over(session)) return close_quietly(ws);
      if (message.kind == Kind::timeout) continue;  // nothing more had come yet
    }
    switch (message.kind) {
      case Kind::timeout:
        if (++silent > MAX_SILENT_TIMEOUTS) return "luồng giá im quá lâu / stream silent";
        // The probe: the stop and the subscriptions are looked at in silence too.
        if (!dispatch_tick(session, ExnessTick{{}, 0, 0, session.source->clock()->wall_ms()}))
          return std::nullopt;
        ws.ping();
        break;
      case Kind::closed:
        return "Exness đóng luồng giá / stream closed";
      case Kind::stopped:
        return close_quietly(ws);
      case Kind::failed:
        return "mất luồng giá Exness / quote stream lost";
      case Kind::text:
      case Kind::binary:
        break;  // read above
    }
  }
}

// One connection: open, subscribe, read.
ConnectionEnd run_connection(QuoteSession& session, const ExnessClient& client) {
  auto opened = open_stream(session, client);
  if (!opened) return std::move(opened.error());
  net::WsClient& ws = **opened;
  switch (subscribe_all(session, ws)) {
    case Subscribed::stopped:
      return close_quietly(ws);
    case Subscribed::send_failed:
      return "ws send";
    case Subscribed::all:
      break;
  }
  session.source->set_status_ok();
  return read_stream(session, ws);
}

std::chrono::milliseconds backoff_time(const ExnessTimings& timings, std::int64_t secs) {
  return timings.backoff_unit * secs;
}

std::int64_t doubled(std::int64_t secs) { return std::min(secs * 2, BACKOFF_MAX_SECS); }

}  // namespace

std::optional<std::string> strip_exness_prefix(std::string key) {
  if (key.size() < PREFIX.size() || std::string_view(key).substr(0, PREFIX.size()) != PREFIX)
    return std::nullopt;
  key.erase(0, PREFIX.size());
  return key;
}

std::vector<std::string> wanted_instruments(QuotePages& pages) {
  std::vector<std::string> names;
  for (auto key : pages.subscribed_keys())
    if (auto name = strip_exness_prefix(std::move(key))) names.push_back(std::move(*name));
  return names;
}

namespace {

// Whether the pages want nothing that this connection did not subscribe (and something).
bool wanted_fits(QuoteSession& session) {
  const auto wanted = wanted_instruments(*session.pages);
  if (wanted.empty()) return false;
  // Both lists come from a sorted set in the program, so one merge pass answers; a
  // session built otherwise gets the plain search.
  if (std::ranges::is_sorted(wanted) && std::ranges::is_sorted(session.instruments))
    return std::ranges::includes(session.instruments, wanted);
  return std::ranges::all_of(wanted, [&](const std::string& name) {
    return std::ranges::find(session.instruments, name) != session.instruments.end();
  });
}

}  // namespace

bool dispatch_tick(QuoteSession& session, ExnessTick tick) {
  if (session.source->stopped()) return false;
  if (!tick.instrument.empty()) {
    session.pages->broadcast_quote(
        Quote{std::string(PREFIX) + tick.instrument, tick.bid, tick.ask, tick.time});
  }
  return wanted_fits(session);
}

bool dispatch_ticks(QuoteSession& session, std::vector<ExnessTick>& ticks) {
  std::vector<Quote> quotes;
  quotes.reserve(ticks.size());
  for (ExnessTick& tick : ticks)
    if (!tick.instrument.empty())
      quotes.push_back(Quote{std::string(PREFIX) + tick.instrument, tick.bid, tick.ask, tick.time});
  ticks.clear();
  if (session.source->stopped()) return false;
  if (!quotes.empty()) session.pages->broadcast_quotes(quotes);
  return wanted_fits(session);
}

std::optional<ExnessTick> read_tick(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto instrument = value->find("instrument");
  if (instrument == value->end() || !instrument->is_string()) return std::nullopt;
  auto bid = value->find("bid");
  if (bid == value->end() || !bid->is_number()) return std::nullopt;
  ExnessTick tick;
  tick.instrument = instrument->get<std::string>();
  tick.bid = bid->get<double>();
  auto ask = value->find("ask");
  tick.ask = ask != value->end() && ask->is_number() ? ask->get<double>() : tick.bid;
  if (!(tick.bid > 0) || !is_valid_symbol(tick.instrument)) return std::nullopt;
  std::optional<std::int64_t> time;
  auto stamp = value->find("timestamp");
  if (stamp != value->end() && stamp->is_string())
    time = parse_timestamp(stamp->get_ref<const std::string&>());
  tick.time = time ? *time : now_ms();
  return tick;
}

std::string subscribe_message(std::size_t batch, std::span<const std::string> names) {
  Json instruments = Json::array();
  for (const auto& n : names) instruments.push_back(n);
  // Sorted keys give "id", "subscribe" and inside it "event", "instruments".
  Json message = {{"id", "ticks-" + std::to_string(batch)},
                  {"subscribe", {{"event", "ticks"}, {"instruments", std::move(instruments)}}}};
  return to_json_text(message);
}

std::string quote_stream_url(const ExnessClient& client) {
  std::string_view base = client.base_url;
  while (base.starts_with("https://")) base.remove_prefix(8);
  return "wss://" + std::string(base) + ticks_path(client);
}

void exness_quote_loop(ExnessSourceHandle source, QuotePagesHandle pages) {
  const ExnessTimings& timings = source->options().timings;
  std::int64_t backoff = BACKOFF_START_SECS;
  while (!source->stopped()) {
    std::vector<std::string> wanted = wanted_instruments(*pages);
    if (wanted.empty()) {
      source->sleep_unless_stopped(timings.idle_poll);
      continue;
    }
    auto client = ensure_client(*source);
    if (!client) {
      source->sleep_unless_stopped(backoff_time(timings, backoff));
      backoff = doubled(backoff);
      continue;
    }
    QuoteSession session{source, pages, std::move(wanted)};
    ConnectionEnd error;
    try {
      error = run_connection(session, **client);
    } catch (const std::exception&) {
      // Nothing below should throw; if it does, the connection is lost like any other.
      error = "mất luồng giá Exness / quote stream lost";
    }
    // A connection given up for the stop is no failure: the loop just ends.
    if (error && !source->stopped()) {
      source->set_status_error(*error);
      source->sleep_unless_stopped(backoff_time(timings, backoff));
      backoff = doubled(backoff);
    } else {
      backoff = BACKOFF_START_SECS;
    }
  }
}

void quote_thread_start(ExnessSourceHandle source, QuotePagesHandle pages) {
  exness_quote_loop(std::move(source), std::move(pages));
}

}  // namespace kr
