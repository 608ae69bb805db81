#include "net/http_client.hpp"

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "net/connect.hpp"
#include "net/target.hpp"

namespace kr::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = DeadlineClock;

std::string_view transport_error_name(TransportError error) {
  switch (error) {
    case TransportError::url:
      return "url";
    case TransportError::dns:
      return "dns";
    case TransportError::connect:
      return "connect";
    case TransportError::tls:
      return "tls";
    case TransportError::timeout:
      return "timeout";
    case TransportError::io:
      return "io";
    case TransportError::protocol:
      return "protocol";
    case TransportError::too_large:
      return "size";
    case TransportError::header:
      return "header";
  }
  return "io";
}

namespace {

// One pool per scheme, host and port.
std::string pool_key(const Target& t) {
  return std::string(t.tls ? "https " : "http ") + t.host + " " + std::to_string(t.port);
}

// The most a head may take, and the most the read buffer ever holds. The parser needs
// a whole head, chunk-size line (extensions included) or trailer block in the buffer
// before it can use it; one longer than the buffer fails the read instead of growing it.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t READ_BUFFER_LIMIT = 2 * HEADER_LIMIT;

// One connection with the I/O context that drives it. Used by one thread at a time.
struct Connection {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer{READ_BUFFER_LIMIT};
  std::string pool_key;
  Clock::time_point idle_since;

  void close() {
    error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  }

  // A pooled connection that has anything to read (the peer closed it, or sent bytes
  // nobody asked for) cannot carry a new request.
  bool still_usable() {
    if (!socket.is_open() || buffer.size() != 0) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// One step of the exchange under its deadline; on the deadline the connection is closed
// and `timed_out` is set.
template <class Start>
error_code exchange_step(Connection& c, Clock::time_point deadline, bool& timed_out, Start start) {
  return run_step(c.ioc, deadline, timed_out, std::move(start), [&c] { c.close(); });
}

TransportError classify_read(const error_code& ec, bool timed_out) {
  if (timed_out) return TransportError::timeout;
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    return TransportError::too_large;
  }
  if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return TransportError::protocol;
  }
  return TransportError::io;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  if (value.size() > MAX_HEADER_FIELD_BYTES) return false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_header(const HttpHeader& header) {
  if (header.name.empty() || header.name.size() > MAX_HEADER_FIELD_BYTES) return false;
  for (char ch : header.name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool token = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!token) return false;
  }
  return is_valid_header_value(header.value);
}

const std::string* HttpHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (beast::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

struct HttpAgent::Impl {
  HttpAgentOptions options;
  std::shared_ptr<ssl::context> system_tls;  // made on the first https request
  std::mutex mutex;                          // guards system_tls and idle
  std::vector<std::unique_ptr<Connection>> idle;

  static constexpr std::size_t MAX_IDLE = 8;
  static constexpr auto IDLE_LIMIT = std::chrono::seconds(90);

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    std::unique_ptr<Connection> found;
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if (now - (*it)->idle_since > IDLE_LIMIT) {
        it = idle.erase(it);
        continue;
      }
      if (!found && (*it)->pool_key == key) {
        found = std::move(*it);
        it = idle.erase(it);
      }
    }
    return found;
  }

  void give_back(std::unique_ptr<Connection> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mutex);
    if (idle.size() >= MAX_IDLE) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }

  std::shared_ptr<ssl::context> tls_context() {
    if (options.tls) return options.tls;
    std::lock_guard lock(mutex);
    if (!system_tls) system_tls = make_system_tls_context();
    return system_tls;
  }
};

struct HttpAgent::Exchange::State {
  std::unique_ptr<Connection> conn;
  std::weak_ptr<HttpAgent::Impl> agent;
  http::response_parser<http::string_body> parser;
  HttpHead head;
  Clock::time_point deadline;
  std::uint64_t body_limit = 0;
  bool keep_alive = false;
  bool finished = false;

  template <class F>
  void with_stream(F&& f) {
    if (conn->tls) {
      f(*conn->tls);
    } else {
      f(conn->socket);
    }
  }
};

HttpAgent::Exchange::Exchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpAgent::Exchange::Exchange(Exchange&&) noexcept = default;
HttpAgent::Exchange& HttpAgent::Exchange::operator=(Exchange&&) noexcept = default;
HttpAgent::Exchange::~Exchange() {
  if (state_ && state_->conn && !state_->finished) state_->conn->close();
}

const HttpHead& HttpAgent::Exchange::head() const { return state_->head; }

std::expected<std::string, TransportError> HttpAgent::Exchange::read_body() {
  // Nothing a peer sends makes this throw; should the library all the same (out of
  // memory), the exchange fails like a broken connection.
  try {
    return read_body_unguarded();
  } catch (const std::exception&) {
    if (state_->conn) state_->conn->close();
    state_->finished = true;
    return std::unexpected(TransportError::io);
  }
}

// A body of known length goes straight into a string of that size: the bytes that came
// with the head, then the rest in reads as large as what is left. The parser's own reads
// take a few hundred bytes at a time and copy each piece again into a growing body.
std::expected<std::string, TransportError> HttpAgent::Exchange::read_sized_body(
    State& s, std::size_t length) {
  std::string body;
  error_code ec;
  bool timed_out = false;
  body.resize_and_overwrite(length, [&](char* data, std::size_t) {
    beast::flat_buffer& buffer = s.conn->buffer;
    const std::size_t have = std::min(length, buffer.size());
    asio::buffer_copy(asio::buffer(data, have), buffer.data());
    buffer.consume(have);
    if (have == length) return length;
    std::size_t got = have;
    s.with_stream([&](auto& stream) {
      ec = exchange_step(*s.conn, s.deadline, timed_out, [&](auto done) {
        asio::async_read(stream, asio::buffer(data + have, length - have),
                         [&got, done = std::move(done)](error_code e, std::size_t n) mutable {
                           got += n;
                           done(e, n);
                         });
      });
    });
    return got;
  });
  if (ec) {
    s.conn->close();
    return std::unexpected(classify_read(ec, timed_out));
  }
  return body;
}

std::expected<std::string, TransportError> HttpAgent::Exchange::read_body_unguarded() {
  State& s = *state_;
  if (s.finished) return std::unexpected(TransportError::io);
  s.finished = true;
  // The limit applies to the body alone, so that a caller always sees the status first.
  if (const auto length = s.parser.content_length(); length && *length > s.body_limit) {
    s.conn->close();
    return std::unexpected(TransportError::too_large);
  }
  s.parser.body_limit(s.body_limit);
  if (const auto length = s.parser.content_length();
      length && !s.parser.is_done() && !s.parser.chunked()) {
    auto body = read_sized_body(s, static_cast<std::size_t>(*length));
    if (!body) return body;
    if (s.keep_alive && s.conn->still_usable()) {
      if (auto agent = s.agent.lock()) agent->give_back(std::move(s.conn));
    }
    return body;
  }
  if (!s.parser.is_done()) {
    bool timed_out = false;
    error_code ec;
    s.with_stream([&](auto& stream) {
      ec = exchange_step(*s.conn, s.deadline, timed_out, [&](auto done) {
        http::async_read(stream, s.conn->buffer, s.parser, std::move(done));
      });
    });
    if (ec) {
      s.conn->close();
      return std::unexpected(classify_read(ec, timed_out));
    }
  }
  std::string body = s.parser.release().body();
  if (s.keep_alive && s.conn->still_usable()) {
    if (auto agent = s.agent.lock()) agent->give_back(std::move(s.conn));
  }
  return body;
}

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}
HttpAgent::~HttpAgent() = default;

const HttpAgentOptions& HttpAgent::options() const { return impl_->options; }

namespace {

// Resolve, connect and, for https, the TLS handshake with SNI and host-name checks.
std::expected<std::unique_ptr<Connection>, TransportError> open_connection(
    const Target& target, const HttpAgentOptions& options,
    const std::shared_ptr<ssl::context>& tls_ctx, Clock::time_point deadline) {
  auto endpoints = resolve(target, options.resolver, deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto conn = std::make_unique<Connection>();
  conn->pool_key = pool_key(target);
  bool timed_out = false;
  error_code ec = connect_any(conn->ioc, conn->socket, *endpoints, deadline, timed_out);
  if (ec) return std::unexpected(timed_out ? TransportError::timeout : TransportError::connect);
  error_code ignored;
  conn->socket.set_option(tcp::no_delay(true), ignored);

  if (target.tls) {
    if (!tls_ctx) return std::unexpected(TransportError::tls);
    conn->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn->socket, *tls_ctx);
    if (!prepare_tls(*conn->tls, target.host)) return std::unexpected(TransportError::tls);
    ec = exchange_step(*conn, deadline, timed_out, [&](auto done) {
      conn->tls->async_handshake(ssl::stream_base::client, std::move(done));
    });
    if (ec) return std::unexpected(timed_out ? TransportError::timeout : TransportError::tls);
  }
  return conn;
}

}  // namespace

std::expected<HttpAgent::Exchange, TransportError> HttpAgent::start(const HttpRequest& request) {
  try {
    return start_unguarded(request);
  } catch (const std::exception&) {
    return std::unexpected(TransportError::io);
  }
}

std::expected<HttpAgent::Exchange, TransportError> HttpAgent::start_unguarded(
    const HttpRequest& request) {
  const auto deadline = Clock::now() + impl_->options.timeout;
  const auto target = parse_target(request.url, {{"http", false, 80}, {"https", true, 443}});
  if (!target) return std::unexpected(TransportError::url);
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) return std::unexpected(TransportError::url);
  for (const auto& h : request.headers)
    if (!is_valid_header(h)) return std::unexpected(TransportError::header);

  http::request<http::string_body> req{verb, target->path, 11};
  req.set(http::field::host, target->host_header);
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  req.keep_alive(impl_->options.keep_alive);
  if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put) {
    req.body() = request.body;
    req.prepare_payload();
  }

  // A kept-alive connection may have been closed by the server in the meantime; such a
  // failure before any answer arrived is tried once more on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? impl_->take_idle(pool_key(*target)) : nullptr;
    const bool reused = conn != nullptr;
    if (conn && !conn->still_usable()) {
      conn.reset();
      continue;
    }
    if (!conn) {
      auto opened = open_connection(*target, impl_->options,
                                    target->tls ? impl_->tls_context() : nullptr, deadline);
      if (!opened) return std::unexpected(opened.error());
      conn = std::move(*opened);
    }

    auto state = std::make_unique<Exchange::State>();
    state->conn = std::move(conn);
    state->agent = impl_;
    state->deadline = deadline;
    state->parser.header_limit(HEADER_LIMIT);
    state->body_limit = impl_->options.body_limit;
    state->parser.body_limit(boost::none);  // checked when the body is read

    bool timed_out = false;
    error_code ec;
    state->with_stream([&](auto& stream) {
      ec = exchange_step(*state->conn, deadline, timed_out,
                         [&](auto done) { http::async_write(stream, req, std::move(done)); });
      if (ec) return;
      ec = exchange_step(*state->conn, deadline, timed_out, [&](auto done) {
        http::async_read_header(stream, state->conn->buffer, state->parser, std::move(done));
      });
    });
    if (ec) {
      state->conn->close();
      state->finished = true;
      if (reused && !timed_out && state->conn->buffer.size() == 0 && attempt == 0) continue;
      return std::unexpected(classify_read(ec, timed_out));
    }

    auto& msg = state->parser.get();
    state->head.status = msg.result_int();
    for (const auto& field : msg) {
      state->head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    state->keep_alive = impl_->options.keep_alive && msg.keep_alive();
    return Exchange(std::move(state));
  }
  return std::unexpected(TransportError::io);
}

std::expected<HttpResponse, TransportError> HttpAgent::request(const HttpRequest& request) {
  auto exchange = start(request);
  if (!exchange) return std::unexpected(exchange.error());
  HttpResponse response;
  response.head = exchange->head();
  auto body = exchange->read_body();
  if (!body) return std::unexpected(body.error());
  response.body = std::move(*body);
  return response;
}

}  // namespace kr::net
