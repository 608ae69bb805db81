#include "net/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "net/cloexec_socket.hpp"
#include "platform/clock.hpp"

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

struct Target {
  std::string host;         // for look-up, SNI and certificate check
  std::string host_header;  // host, with ":port" when the address gave one
  std::uint16_t port = 443;
  std::string path;         // path and query
};

std::optional<Target> parse_target(std::string_view text, std::uint16_t default_port) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  const std::string scheme(u.scheme());
  // "https" may come back in a Location header; both mean TLS here.
  if (scheme != "wss" && scheme != "https") return std::nullopt;
  Target t;
  t.host = std::string(u.encoded_host());
  if (t.host.empty()) return std::nullopt;
  t.port = default_port;
  t.host_header = t.host;
  if (u.has_port()) {
    if (u.port_number() == 0) return std::nullopt;
    t.port = u.port_number();
    t.host_header += ":" + std::string(u.port());
  }
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

struct WsClient::Impl {
  asio::io_context ioc;
  std::unique_ptr<Stream> ws;
  std::string subprotocol;
  std::chrono::milliseconds read_timeout{25'000};

  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  // The server's Close frame has arrived. The read that saw it goes on with the closing
  // handshake, which a server may never finish; nobody waits for it.
  bool close_seen = false;
  beast::error_code read_ec;
  bool writing = false;

  ~Impl() { drop(); }

  // Runs handlers until `done()` or the deadline; false on the deadline.
  template <class Done>
  bool run_until_true(Done done, SteadyClock::time_point deadline) {
    while (!done()) {
      if (SteadyClock::now() >= deadline) return false;
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_until(deadline);
    }
    return true;
  }

  bool run_until(const bool& done, SteadyClock::time_point deadline) {
    return run_until_true([&done] { return done; }, deadline);
  }

  // As run_until, but a step that overran the deadline is cancelled (the connection
  // dropped) before the caller's handler state goes out of scope.
  bool finish(const bool& done, SteadyClock::time_point deadline) {
    if (run_until(done, deadline)) return true;
    drop();
    return false;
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

  std::optional<std::vector<tcp::endpoint>> resolve(const Target& t, const WsOptions& options,
                                                     SteadyClock::time_point deadline) {
    std::vector<tcp::endpoint> endpoints;
    if (options.resolver) {
      auto addresses = options.resolver(t.host);
      if (!addresses) return std::nullopt;
      for (const auto& a : *addresses) endpoints.emplace_back(a, t.port);
      return endpoints;
    }
    tcp::resolver resolver(ioc);
    bool done = false;
    beast::error_code error;
    resolver.async_resolve(t.host, std::to_string(t.port),
                           [&](beast::error_code ec, const tcp::resolver::results_type& results) {
                             error = ec;
                             for (const auto& r : results) endpoints.push_back(r.endpoint());
                             done = true;
                           });
    if (!run_until(done, deadline)) {
      resolver.cancel();
      ioc.restart();
      ioc.run_for(std::chrono::seconds(1));
      return std::nullopt;
    }
    if (error) return std::nullopt;
    return endpoints;
  }

  // One hop: connect, TLS and the opening handshake. The reply is left in `res`.
  beast::error_code hop(const Target& t, const WsOptions& options, websocket::response_type& res,
                        SteadyClock::time_point deadline) {
    auto endpoints = resolve(t, options, deadline);
    if (!endpoints || endpoints->empty()) return asio::error::host_not_found;

    drop();
    ws = std::make_unique<Stream>(ioc, *options.tls);
    ws->read_message_max(options.message_limit);
    close_seen = false;
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen = true;
    });
    auto& tls_stream = ws->next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str()))
      return asio::error::invalid_argument;
    tls_stream.set_verify_mode(asio::ssl::verify_peer);
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(t.host));

    // Each address in turn, on a socket opened close-on-exec.
    bool done = false;
    beast::error_code error = asio::error::host_not_found;
    for (const auto& endpoint : *endpoints) {
      auto& socket = beast::get_lowest_layer(*ws);
      beast::error_code ignored;
      socket.close(ignored);
      error = open_cloexec(socket, endpoint.protocol());
      if (error) continue;
      done = false;
      socket.async_connect(endpoint, [&](beast::error_code ec) {
        error = ec;
        done = true;
      });
      if (!finish(done, deadline)) return asio::error::timed_out;
      if (!error) break;
    }
    if (error) return error;

    done = false;
    tls_stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
      error = ec;
      done = true;
    });
    if (!finish(done, deadline)) return asio::error::timed_out;
    if (error) return error;

    const auto headers = options.headers;
    const std::string protocol = options.subprotocol;
    ws->set_option(websocket::stream_base::decorator([headers, protocol](websocket::request_type& req) {
      if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
      for (const auto& h : headers) req.insert(h.name, h.value);
    }));
    done = false;
    ws->async_handshake(res, t.host_header, t.path, [&](beast::error_code ec) {
      error = ec;
      done = true;
    });
    if (!finish(done, deadline)) return asio::error::timed_out;
    return error;
  }
};

std::expected<std::unique_ptr<WsClient>, WsOpenError> WsClient::connect(std::string_view url,
                                                                         const WsOptions& options) {
  // Nothing here should throw; should the library all the same (a field it cannot hold,
  // out of memory), the open fails like any other.
  try {
    auto target = parse_target(url, options.default_port);
    if (!target || !url.starts_with("wss://")) return std::unexpected(WsOpenError::bad_url);
    for (const auto& h : options.headers)
      if (!is_valid_header(h)) return std::unexpected(WsOpenError::bad_header);
    if (!options.tls) return std::unexpected(WsOpenError::open);

    auto impl = std::make_unique<Impl>();
    const auto deadline = SteadyClock::now() + options.open_timeout;
    for (int redirects = 0;; ++redirects) {
      websocket::response_type res;
      const beast::error_code ec = impl->hop(*target, options, res, deadline);
      if (!ec) {
        const auto protocol = res[http::field::sec_websocket_protocol];
        if (std::string_view(protocol) != options.subprotocol) return std::unexpected(WsOpenError::open);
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
        next = parse_target(location, options.default_port);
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

void WsClient::set_read_timeout(std::chrono::milliseconds timeout) { impl_->read_timeout = timeout; }

const std::string& WsClient::subprotocol() const { return impl_->subprotocol; }

WsClient::Message WsClient::read() { return read_until(SteadyClock::now() + impl_->read_timeout, false); }

WsClient::Message WsClient::read_received() { return read_until(SteadyClock::now(), true); }

WsClient::Message WsClient::read_until(SteadyClock::time_point deadline, bool ready_only) {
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
  } else if (!s.run_until_true(finished, deadline)) {
    return {Message::Kind::timeout, {}};
  }
  if (s.close_seen || s.read_ec == websocket::error::closed) return {Message::Kind::closed, {}};
  s.reading = false;
  if (s.read_ec) return {Message::Kind::failed, {}};
  const bool text = s.ws->got_text();
  Message m{text ? Message::Kind::text : Message::Kind::binary, beast::buffers_to_string(s.buffer.data())};
  s.buffer.clear();
  return m;
}

bool WsClient::send_text(std::string_view text) {
  Impl& s = *impl_;
  if (!s.ws || s.writing) return false;
  s.ws->text(true);
  bool done = false;
  beast::error_code error;
  s.writing = true;
  s.ws->async_write(asio::buffer(text.data(), text.size()), [&s, &done, &error](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
    s.writing = false;
  });
  if (!s.run_until(done, SteadyClock::now() + WRITE_TIMEOUT)) {
    // The write still refers to `done`; end the connection before they go.
    s.drop();
    return false;
  }
  return !error;
}

bool WsClient::ping() {
  Impl& s = *impl_;
  if (!s.ws || s.writing) return false;
  bool done = false;
  beast::error_code error;
  s.writing = true;
  s.ws->async_ping({}, [&s, &done, &error](beast::error_code ec) {
    error = ec;
    done = true;
    s.writing = false;
  });
  if (!s.run_until(done, SteadyClock::now() + WRITE_TIMEOUT)) {
    s.drop();
    return false;
  }
  return !error;
}

void WsClient::close() {
  Impl& s = *impl_;
  if (!s.ws || s.writing) {
    s.drop();
    return;
  }
  bool done = false;
  s.writing = true;
  s.ws->async_close(websocket::close_reason{}, [&s, &done](beast::error_code) {
    done = true;
    s.writing = false;
  });
  // The Close frame goes out at once; its answer is not awaited for long.
  s.run_until(done, SteadyClock::now() + CLOSE_TIMEOUT);
  s.drop();
}

}  // namespace kr::net
