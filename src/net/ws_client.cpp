#include "net/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

#include "net/connect.hpp"
#include "net/target.hpp"

namespace kr::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

constexpr std::chrono::milliseconds WRITE_TIMEOUT{10'000};
constexpr std::chrono::milliseconds CLOSE_TIMEOUT{500};

// The first address must be wss; a Location may also say https, which means the same here.
std::optional<Target> parse_ws_target(std::string_view url, std::uint16_t default_port,
                                      bool redirect) {
  if (redirect)
    return parse_target(url, {{"wss", true, default_port}, {"https", true, default_port}});
  return parse_target(url, {{"wss", true, default_port}});
}

}  // namespace

struct WsClient::Impl {
  asio::io_context ioc;
  std::unique_ptr<Stream> ws;
  std::string subprotocol;
  std::chrono::milliseconds read_timeout{25'000};
  std::stop_token stop;

  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  // The server's Close frame has arrived. The read that saw it goes on with the closing
  // handshake, which a server may never finish; nobody waits for it.
  bool close_seen = false;
  beast::error_code read_ec;
  bool writing = false;

  ~Impl() { drop(); }

  bool run_until(const bool& done, DeadlineClock::time_point deadline) {
    return net::run_until(
        ioc, [&done] { return done; }, deadline);
  }

  void drop() {
    if (!ws) return;
    beast::error_code ec;
    beast::get_lowest_layer(*ws).close(ec);
    // Let cancelled operations finish before their stream goes.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    ws.reset();
  }

  // One write (a frame, a Ping, the Close frame) within `timeout`; false when it failed
  // or another is under way. An overrun ends the connection.
  template <class Start>
  bool write(Start start, std::chrono::milliseconds timeout) {
    if (!ws || writing) return false;
    bool done = false;
    beast::error_code error;
    writing = true;
    start([this, &done, &error](beast::error_code ec, auto&&...) {
      error = ec;
      done = true;
      writing = false;
    });
    if (!run_until(done, DeadlineClock::now() + timeout)) {
      // The write still refers to `done`; end the connection before they go.
      drop();
      return false;
    }
    return !error;
  }

  // One hop: connect, TLS and the opening handshake. The reply is left in `res`.
  beast::error_code hop(const Target& t, const WsOptions& options, websocket::response_type& res,
                        DeadlineClock::time_point deadline) {
    const auto endpoints = resolve(t, options.resolver, deadline);
    if (!endpoints) return asio::error::host_not_found;

    drop();
    ws = std::make_unique<Stream>(ioc, *options.tls);
    ws->read_message_max(options.message_limit);
    close_seen = false;
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen = true;
    });
    auto& tls_stream = ws->next_layer();
    if (!prepare_tls(tls_stream, t.host)) return asio::error::invalid_argument;

    auto& socket = beast::get_lowest_layer(*ws);
    bool timed_out = false;
    beast::error_code error =
        connect_any(ioc, socket, *endpoints, deadline, timed_out, options.stop);
    if (error) return error;
    const auto abort = [&socket] {
      beast::error_code ignored;
      socket.close(ignored);
    };
    error = run_step(
        ioc, deadline, timed_out,
        [&](auto done) {
          tls_stream.async_handshake(asio::ssl::stream_base::client, std::move(done));
        },
        abort, options.stop);
    if (error) return error;

    const auto headers = options.headers;
    const std::string protocol = options.subprotocol;
    ws->set_option(
        websocket::stream_base::decorator([headers, protocol](websocket::request_type& req) {
          if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
          for (const auto& h : headers) req.insert(h.name, h.value);
        }));
    return run_step(
        ioc, deadline, timed_out,
        [&](auto done) { ws->async_handshake(res, t.host_header, t.path, std::move(done)); }, abort,
        options.stop);
  }
};

std::expected<std::unique_ptr<WsClient>, WsOpenError> WsClient::connect(std::string_view url,
                                                                        const WsOptions& options) {
  // Nothing here should throw; should the library all the same (a field it cannot hold,
  // out of memory), the open fails like any other.
  try {
    auto target = parse_ws_target(url, options.default_port, false);
    if (!target) return std::unexpected(WsOpenError::bad_url);
    for (const auto& h : options.headers)
      if (!is_valid_header(h)) return std::unexpected(WsOpenError::bad_header);
    if (!options.tls) return std::unexpected(WsOpenError::open);

    auto impl = std::make_unique<Impl>();
    impl->stop = options.stop;
    const auto deadline = DeadlineClock::now() + options.open_timeout;
    for (int redirects = 0;; ++redirects) {
      websocket::response_type res;
      const beast::error_code ec = impl->hop(*target, options, res, deadline);
      if (!ec) {
        const auto protocol = res[http::field::sec_websocket_protocol];
        if (std::string_view(protocol) != options.subprotocol)
          return std::unexpected(WsOpenError::open);
        impl->subprotocol = std::string(protocol);
        return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
      }
      if (ec != websocket::error::upgrade_declined) return std::unexpected(WsOpenError::open);
      const unsigned status = res.result_int();
      const auto location = res[http::field::location];
      if (status < 300 || status > 399 || location.empty() || redirects >= options.max_redirects)
        return std::unexpected(WsOpenError::open);
      // A relative Location is taken against the address just asked.
      std::optional<Target> next;
      if (location.starts_with("/")) {
        next = *target;
        next->path = std::string(location);
      } else {
        next = parse_ws_target(location, options.default_port, true);
      }
      if (!next) return std::unexpected(WsOpenError::open);
      if (options.redirect_host_allowed && !options.redirect_host_allowed(next->host))
        return std::unexpected(WsOpenError::open);
      target = std::move(next);
    }
  } catch (const std::exception&) {
    return std::unexpected(WsOpenError::open);
  }
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

void WsClient::set_read_timeout(std::chrono::milliseconds timeout) {
  impl_->read_timeout = timeout;
}

const std::string& WsClient::subprotocol() const { return impl_->subprotocol; }

WsClient::Message WsClient::read() {
  return read_until(DeadlineClock::now() + impl_->read_timeout, false);
}

WsClient::Message WsClient::read_received() { return read_until(DeadlineClock::now(), true); }

WsClient::Message WsClient::read_until(DeadlineClock::time_point deadline, bool ready_only) {
  Impl& s = *impl_;
  if (!s.ws) return {Message::Kind::failed, {}};
  if (!s.reading) {
    s.reading = true;
    s.read_done = false;
    s.buffer.clear();
    s.ws->async_read(s.buffer, [&s](beast::error_code ec, std::size_t) {
      s.read_ec = ec;
      s.read_done = true;
    });
  }
  // A read that outlives the time-out stays pending, so no frame is cut in half; the
  // next call goes on waiting for it.
  const auto finished = [&s] { return s.read_done || s.close_seen; };
  if (ready_only) {
    // Run what is ready, without waiting: a frame already here completes the read.
    while (!finished()) {
      if (s.ioc.stopped()) s.ioc.restart();
      if (s.ioc.poll() == 0) break;
    }
    if (!finished()) return {Message::Kind::timeout, {}};
  } else if (!net::run_until(s.ioc, finished, deadline, s.stop)) {
    return {s.stop.stop_requested() ? Message::Kind::stopped : Message::Kind::timeout, {}};
  }
  if (s.close_seen || s.read_ec == websocket::error::closed) return {Message::Kind::closed, {}};
  s.reading = false;
  if (s.read_ec) return {Message::Kind::failed, {}};
  const bool text = s.ws->got_text();
  Message m{text ? Message::Kind::text : Message::Kind::binary,
            beast::buffers_to_string(s.buffer.data())};
  s.buffer.clear();
  return m;
}

bool WsClient::send_text(std::string_view text) {
  Impl& s = *impl_;
  return s.write(
      [&](auto done) {
        s.ws->text(true);
        s.ws->async_write(asio::buffer(text.data(), text.size()), std::move(done));
      },
      WRITE_TIMEOUT);
}

bool WsClient::ping() {
  Impl& s = *impl_;
  return s.write([&](auto done) { s.ws->async_ping({}, std::move(done)); }, WRITE_TIMEOUT);
}

void WsClient::close() {
  Impl& s = *impl_;
  // The Close frame goes out at once; its answer is not awaited for long.
  s.write([&](auto done) { s.ws->async_close(websocket::close_reason{}, std::move(done)); },
          CLOSE_TIMEOUT);
  s.drop();
}

}  // namespace kr::net
