// A small blocking HTTP/1.1 client over Boost.Beast, plain or TLS, with one deadline on
// the whole exchange (connect, send, head and body together) and a pool of kept-alive
// connections. Every call runs on the calling thread's own I/O context; nothing is
// shared between threads but the pool, under its own lock, and the system look-up.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::net {

// How an exchange failed below HTTP.
enum class TransportError {
  url,        // the address could not be used (bad URL, unknown scheme)
  dns,        // the host name did not resolve
  connect,    // no connection (refused, unreachable)
  tls,        // TLS handshake or certificate check failed
  timeout,    // the deadline passed
  io,         // the connection broke while sending or receiving
  protocol,   // the peer did not speak HTTP/1.1
  too_large,  // the body exceeded the agent's limit
  header,     // a request header cannot travel as one field (see is_valid_header)
};

// A one-word English name of the failure ("connect", "timeout", ...).
std::string_view transport_error_name(TransportError error);

struct HttpHeader {
  std::string name;
  std::string value;
};

// The longest header name or value one field holds on our wire.
inline constexpr std::size_t MAX_HEADER_FIELD_BYTES = 65'533;

// A value that a request can carry: no byte below 0x20 but the tab, no 0x7F, at most
// MAX_HEADER_FIELD_BYTES. Other bytes, UTF-8 included, pass, and so does the empty value.
bool is_valid_header_value(std::string_view value);

// A non-empty token name and a valid value. Every header the HTTP and WebSocket clients
// send is checked with this before anything goes on the wire.
bool is_valid_header(const HttpHeader& header);

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // absolute: http://host[:port]/path?query or https://...
  std::vector<HttpHeader> headers;  // sent in this order, after Host
  std::string body;                 // sent with Content-Length when not empty (or for POST)
};

struct HttpHead {
  unsigned status = 0;
  std::vector<HttpHeader> headers;  // in arrival order
  // The first header of this name, compared without regard to ASCII case.
  const std::string* find(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// Host name to addresses; the default asks the system. Tests put their own in place.
using Resolver =
    std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string& host)>;

struct HttpAgentOptions {
  std::chrono::milliseconds timeout{15'000};  // whole exchange
  std::size_t body_limit = 10u << 20;         // 10 MiB
  // TLS settings for https; when null, https uses a context with the system's CA store
  // and peer verification. Host names are always verified and sent as SNI.
  std::shared_ptr<boost::asio::ssl::context> tls;
  Resolver resolver;  // empty: the system's resolver
  bool keep_alive = true;
};

// The system's trust store, peer verification on, TLS 1.2 at least; nullptr when it
// cannot be made.
std::shared_ptr<boost::asio::ssl::context> make_system_tls_context();

// Thread-safe: any number of threads may call start and request at once, each on its
// own connection. A call blocks only its own thread, until the head has arrived or the
// deadline (options.timeout from the call's start: look-up, connect, TLS, sending and
// the head together) has passed; read_body blocks within what is left of that same
// deadline. The agent's one lock guards the idle pool and the system TLS context and is
// never held across I/O, so a caller's lock held across start is held at most
// options.timeout (an injected resolver is not bounded by it).
// An Exchange is used by one thread at a time and may outlive its agent; its connection
// then closes instead of going back to the pool.
class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // One exchange in progress: the head has arrived; the body is still on the wire.
  class Exchange {
   public:
    Exchange(Exchange&&) noexcept;
    Exchange& operator=(Exchange&&) noexcept;
    ~Exchange();  // an unread body closes the connection
    const HttpHead& head() const;
    // Reads the whole body within what is left of the deadline, at most body_limit bytes.
    std::expected<std::string, TransportError> read_body();

   private:
    friend class HttpAgent;
    struct State;
    std::expected<std::string, TransportError> read_body_unguarded();
    static std::expected<std::string, TransportError> read_sized_body(State& s, std::size_t length);
    explicit Exchange(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };

  // Connects (or reuses a kept-alive connection), sends the request and reads the status
  // line and headers. The deadline starts now and also bounds read_body. Never throws.
  std::expected<Exchange, TransportError> start(const HttpRequest& request);

  // start + read_body.
  std::expected<HttpResponse, TransportError> request(const HttpRequest& request);

  const HttpAgentOptions& options() const;

 private:
  struct Impl;
  std::expected<Exchange, TransportError> start_unguarded(const HttpRequest& request);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kr::net
