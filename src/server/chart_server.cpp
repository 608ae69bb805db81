#include "server/chart_server.hpp"

#include <netinet/tcp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <thread>

#include "core/fatal.hpp"
#include "net/cloexec_socket.hpp"
#include "platform/os_error.hpp"
#include "server/handshake.hpp"
#include "server/page_protocol.hpp"

namespace kr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Drops the "Server" field from the handshake response: the WebSocket layer always adds
// one, and the 101 response must carry only Connection, Upgrade and Sec-WebSocket-Accept.
std::string without_server_field(std::string head) {
  const auto end_of_head = head.find("\r\n\r\n");
  for (auto pos = head.find("\r\n"); pos != std::string::npos && pos < end_of_head;
       pos = head.find("\r\n", pos + 2)) {
    const std::string_view line = std::string_view(head).substr(pos + 2, 7);
    if (beast::iequals(line, "Server:")) {
      const auto eol = head.find("\r\n", pos + 2);
      head.erase(pos + 2, eol - pos);
      break;
    }
  }
  return head;
}

}  // namespace

// The transport under a page's WebSocket stream: a tcp_stream (for the handshake
// deadline) whose first write after strip_next_write() is the handshake response.
class PageTransport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit PageTransport(tcp::socket socket) : stream_(std::move(socket)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() noexcept { return stream_; }
  void strip_next_write() { strip_ = true; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    stream_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (!strip_) {
      stream_.async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    strip_ = false;
    const std::size_t size = asio::buffer_size(buffers);
    rewritten_ = without_server_field(beast::buffers_to_string(buffers));
    asio::async_write(stream_, asio::buffer(rewritten_),
                      [h = std::forward<Handler>(handler), size](beast::error_code ec,
                                                                 std::size_t) mutable {
                        std::move(h)(ec, ec ? std::size_t{0} : size);
                      });
  }

 private:
  beast::tcp_stream stream_;
  bool strip_ = false;
  std::string rewritten_;
};

template <class Handler>
void async_teardown(beast::role_type role, PageTransport& transport, Handler&& handler) {
  websocket::async_teardown(role, transport.next_layer().socket(),
                            std::forward<Handler>(handler));
}

inline void teardown(beast::role_type role, PageTransport& transport, beast::error_code& ec) {
  websocket::teardown(role, transport.next_layer().socket(), ec);
}

namespace {

// One connection, driven by its own thread's io_context: every step is a handler, so
// a push posted by a source thread wakes the page at once and nothing here blocks on
// the socket.
class PageSession {
 public:
  PageSession(asio::io_context& ioc, tcp::socket socket, std::shared_ptr<BridgeState> bridge)
      : ioc_(ioc), bridge_(std::move(bridge)), ws_(std::move(socket)), write_timer_(ioc) {}

  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;
  ~PageSession() { finish(); }

  void start() {
    tcp_stream().expires_after(std::chrono::seconds(HANDSHAKE_READ_TIMEOUT_SECS));
    http::async_read(tcp_stream(), buffer_, request_,
                     [this](beast::error_code ec, std::size_t) { on_request(ec); });
  }

 private:
  struct Outgoing {
    std::string text;
    bool push;  // false: the reply to the request in hand
  };

  beast::tcp_stream& tcp_stream() { return ws_.next_layer().next_layer(); }

  void on_request(beast::error_code ec) {
    if (ec || done_) return finish();
    if (!is_websocket_upgrade(request_)) return finish();
    auto checked = check_page_request(request_, PageResponse{}, *bridge_);
    if (!checked) {
      refusal_ = refusal_bytes(checked.error());
      asio::async_write(tcp_stream(), asio::buffer(refusal_),
                        [this](beast::error_code, std::size_t) {
                          beast::error_code ignored;
                          tcp_stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
                          finish();
                        });
      return;
    }
    ws_.next_layer().strip_next_write();
    ws_.async_accept(request_, [this](beast::error_code e) { on_accept(e); });
  }

  void on_accept(beast::error_code ec) {
    if (ec || done_) return finish();
    tcp_stream().expires_never();
    // Pushes are small frames that must leave at once, not wait for the last one's ACK.
    beast::error_code ignored;
    tcp_stream().socket().set_option(tcp::no_delay(true), ignored);
    buffer_.clear();
    request_ = {};
    queue_ = std::make_shared<PageQueue>();
    queue_->set_wake([this] { asio::post(ioc_, [this] { on_wake(); }); });
    id_ = join_page(*bridge_->pages, queue_);
    joined_ = true;
    start_read();
  }

  void start_read() {
    if (done_) return;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec || done_) return finish();
    if (!ws_.got_text()) {
      release_buffer();
      return start_read();
    }
    const std::string text = beast::buffers_to_string(buffer_.data());
    release_buffer();
    Json reply = handle_page_request(*bridge_, id_, text);
    // The reply goes out before any push queued while the request was handled.
    outbox_.push_back({to_json_text(reply), false});
    drain_queue();
    // The next request is read once this reply is written.
  }

  void release_buffer() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  }

  void on_wake() {
    if (done_) return;
    drain_queue();
  }

  void drain_queue() {
    if (queue_->overflowed()) return finish();
    for (auto& text : queue_->take_all()) outbox_.push_back({std::move(text), true});
    write_next();
  }

  void write_next() {
    if (done_ || writing_) return;
    // With several frames waiting, hold them back so they share segments, and let them
    // go as soon as the last is handed to the socket; a lone frame leaves at once.
    if (outbox_.empty()) return set_cork(false);
    if (outbox_.size() > 1) set_cork(true);
    writing_ = true;
    last_progress_ = std::chrono::steady_clock::now();
    arm_stall_timer();
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front().text),
                    [this](beast::error_code ec, std::size_t) { on_write(ec); });
  }

  void set_cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    const int value = on ? 1 : 0;
    ::setsockopt(tcp_stream().socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value,
                 sizeof value);
  }

  // One timer watches every write: armed when a write starts and none is armed, it
  // re-arms itself from the last progress instead of being reset per frame.
  void arm_stall_timer() {
    if (stall_timer_armed_) return;
    stall_timer_armed_ = true;
    write_timer_.expires_at(last_progress_ + PAGE_WRITE_STALL_LIMIT);
    write_timer_.async_wait([this](beast::error_code ec) {
      stall_timer_armed_ = false;
      if (ec || done_ || !writing_) return;
      if (std::chrono::steady_clock::now() - last_progress_ >= PAGE_WRITE_STALL_LIMIT)
        return finish();
      arm_stall_timer();
    });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (ec || done_) return finish();
    Outgoing sent = std::move(outbox_.front());
    outbox_.pop_front();
    if (sent.push) {
      queue_->sent(sent.text.size());
    } else {
      start_read();
    }
    write_next();
  }

  // Leaving: the entry goes first, then the queue's receiving end; the socket is closed
  // without a Close frame.
  void finish() {
    if (done_) return;
    done_ = true;
    if (joined_) {
      leave_page(*bridge_->pages, id_);
      queue_->close_receiver();
    }
    beast::error_code ignored;
    write_timer_.cancel();
    tcp_stream().socket().close(ignored);
  }

  asio::io_context& ioc_;
  std::shared_ptr<BridgeState> bridge_;
  websocket::stream<PageTransport> ws_;
  asio::steady_timer write_timer_;
  beast::flat_buffer buffer_;
  PageRequest request_;
  std::string refusal_;
  PageSender queue_;
  std::deque<Outgoing> outbox_;
  std::uint64_t id_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  bool stall_timer_armed_ = false;
  bool corked_ = false;
  bool joined_ = false;
  bool writing_ = false;
  bool done_ = false;
};

}  // namespace

void connection_thread(std::unique_ptr<asio::io_context> ioc, tcp::socket socket,
                       std::shared_ptr<BridgeState> bridge,
                       std::shared_ptr<std::atomic<int>> live_connections) {
  try {
    PageSession session(*ioc, std::move(socket), std::move(bridge));
    session.start();
    ioc->run();
  } catch (const std::exception&) {
    // A failure inside one connection ends that connection only; the session has
    // already left the page list in its destructor.
  }
  ioc.reset();
  live_connections->fetch_sub(1);
}

Result<tcp::acceptor> open_chart_listener(asio::io_context& ioc, std::uint16_t port) {
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  // A plain IPv4 socket with no options (in particular no address reuse).
  ec = net::open_cloexec(acceptor, tcp::v4());
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return acceptor;
}

void accept_pages(tcp::acceptor& acceptor, std::shared_ptr<BridgeState> bridge) {
  auto live = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<asio::io_context> ioc;
  for (;;) {
    if (!ioc) ioc = std::make_unique<asio::io_context>(1);
    tcp::socket socket(*ioc);
    beast::error_code ec;
    ec = net::accept_cloexec(acceptor, socket);
    if (ec) {
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    if (ec || (!peer.address().is_v4() && !peer.address().is_v6())) {
      socket.close(ec);
      continue;
    }
    if (live->fetch_add(1) >= MAX_CONNECTIONS) {
      live->fetch_sub(1);
      socket.close(ec);
      continue;
    }
    try {
      std::thread(connection_thread, std::move(ioc), std::move(socket), bridge, live).detach();
    } catch (const std::system_error&) {
      fatal("cannot start a connection thread");
    }
  }
}

void run_chart_server(ServerStateHandle app) {
  asio::io_context ioc(1);
  auto acceptor = open_chart_listener(ioc, app->bridge->port);
  if (!acceptor) {
    app->listen_error.set(std::move(acceptor.error()));
    return;
  }
  accept_pages(*acceptor, app->bridge);
}

}  // namespace kr
