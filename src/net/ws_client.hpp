// A blocking WebSocket client (RFC 6455) over TLS for one connection: extra headers and
// a requested subprotocol on the opening handshake, redirects followed with the same
// headers, and reads bounded by a time-out that leave the connection usable.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace kr::net {

struct WsOptions {
  std::vector<HttpHeader> headers;  // added to every opening handshake, in this order
  std::string subprotocol;          // requested; the reply must name exactly this one
  int max_redirects = 3;
  std::shared_ptr<boost::asio::ssl::context> tls;  // required: certificate checks on
  Resolver resolver;                               // empty: the system's resolver
  std::uint16_t default_port = 443;                // for addresses without a port
  std::chrono::milliseconds open_timeout{30'000};  // look-up to handshake reply, all hops
  std::size_t message_limit = 1u << 20;
  // When set, a redirect is followed only to a host it accepts (the same headers go
  // along, so they must not reach just anyone).
  std::function<bool(std::string_view host)> redirect_host_allowed;
  // A stop request on it, from any thread, ends the open and every read at once (the
  // owner's stop: the quote stream passes its source's).
  std::stop_token stop;
};

enum class WsOpenError {
  bad_url,     // the address does not parse or has no host
  bad_header,  // a header cannot travel as one field (is_valid_header)
  open,        // look-up, TCP, TLS or handshake failed (redirects included)
};

// Not thread-safe: one thread uses a client at a time, and no lock is taken inside; the
// one thing another thread may do is request a stop on the options' stop token.
// Every call blocks only that thread, each on its own bound: connect at most
// open_timeout for look-up, TCP, TLS and handshake of all hops together; read at most
// the read time-out; read_received never waits; send_text and ping at most 10 s; close
// about half a second. A write that overruns ends the connection; a read that overruns
// does not. Closing and destruction wait at most 2 s for the steps they cancel. A stop
// request ends connect (the system's host look-up excepted, which ends at its deadline)
// and read at once; the writes keep their bounds, so a frame is never cut in half.
class WsClient {
 public:
  struct Message {
    enum class Kind { text, binary, closed, timeout, stopped, failed } kind;
    std::string data;  // text and binary payloads
  };

  // `url` is "wss://host[:port]/path[?query]".
  static std::expected<std::unique_ptr<WsClient>, WsOpenError> connect(std::string_view url,
                                                                       const WsOptions& options);

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void set_read_timeout(std::chrono::milliseconds timeout);

  // The next text or binary message. Ping and Pong frames are handled underneath (a
  // Ping is answered). On `timeout` the connection stays usable; `closed` means the
  // server sent a Close frame (told at once, the closing handshake not waited for);
  // `failed` is any other end of the connection. `stopped`: the stop was requested before
  // a message came; the read stays pending, as on `timeout`.
  Message read();
  // The same, but only a message that can be had without waiting (already received, in
  // the socket or in this client's buffers); otherwise `timeout` at once, the read left
  // pending for the next call.
  Message read_received();

  // A text frame; false when it could not be sent.
  bool send_text(std::string_view text);
  // A Ping with an empty payload; false when it could not be sent.
  bool ping();
  // A Close frame without status code or reason; the connection is then unusable.
  void close();

  // The handshake reply's Sec-WebSocket-Protocol, for the tests.
  const std::string& subprotocol() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  Message read_until(std::chrono::steady_clock::time_point deadline, bool ready_only);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::net
