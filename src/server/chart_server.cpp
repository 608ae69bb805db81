#include "server/chart_server.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>
#include <optional>
#include <sstream>
#include <thread>

#include "net/cloexec_socket.hpp"
#include "platform/open_files.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "server/handshake.hpp"
#include "server/page_protocol.hpp"

namespace kr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What the listener and every page thread share.
struct ChartServer {
  ChartServer(std::shared_ptr<BridgeState> b, asio::any_io_executor e, ServerLimits l)
      : bridge(std::move(b)), executor(std::move(e)), limits(l) {}

  const std::shared_ptr<BridgeState> bridge;
  const asio::any_io_executor executor;  // of the I/O context every page shares; never run
  const ServerLimits limits;
  // The pages: counted up by the listener when it starts a page's thread, down by that
  // thread when it ends.
  std::atomic<std::size_t> pages{0};
};

// What a page's thread writes to its socket, in order: the upgrade's response,
// the replies to the page's requests, the pushes taken from its queue (frames shared with
// other pages) and the WebSocket layer's own frames. It writes what the socket takes
// without waiting, in gathered writes, and keeps the rest (a piece written in part, with
// its offset) until the socket is writable again.
class PageWriter {
 public:
  explicit PageWriter(int fd) : fd_(fd) {}

  // One Text frame holding `text`, counted until written (see replies_waiting).
  void add_reply(std::string_view text) {
    char header[10];
    const std::size_t size = text_frame_header(text.size(), header);
    std::string frame;
    frame.reserve(size + text.size());
    frame.append(header, size).append(text);
    pieces_.push_back({{}, std::move(frame), true});
    ++replies_;
  }
  void add_bytes(std::string bytes) {
    if (!bytes.empty()) pieces_.push_back({{}, std::move(bytes), false});
  }
  void add_pushes(std::vector<TextFrame>& frames) {
    for (auto& frame : frames) pieces_.push_back({std::move(frame), {}, false});
    frames.clear();
  }

  // Writes what waits, as far as the socket takes it; the payload bytes of the pushes
  // written.
  std::size_t write() {
    std::size_t pushed = 0;
    while (!blocked_ && !failed_ && !pieces_.empty()) {
      iovec iov[MAX_IOV];
      std::size_t count = 0;
      for (auto it = pieces_.begin(); it != pieces_.end() && count < MAX_IOV; ++it) {
        std::string_view bytes = it->bytes();
        if (count == 0) bytes.remove_prefix(front_offset_);
        iov[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        pushed += step_over(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked_ = true;
        blocked_since_ = Clock::now();
      } else if (errno != EINTR) {
        failed_ = true;
      }
    }
    return pushed;
  }
  // The socket has room again.
  void writable() { blocked_ = false; }

  bool failed() const { return failed_; }
  bool empty() const { return pieces_.empty(); }
  std::size_t replies_waiting() const { return replies_; }
  // Since when the socket has taken nothing of what waits; none while it takes it.
  std::optional<Clock::time_point> blocked_since() const {
    return blocked_ ? std::optional(blocked_since_) : std::nullopt;
  }

 private:
  struct Piece {
    TextFrame push;     // a push: the block shared with the other pages
    std::string owned;  // or bytes of this connection's own
    bool reply;
    std::string_view bytes() const { return owned.empty() ? push.bytes() : owned; }
  };

  // At most this many pieces per gathered write (the system's limit is 1024).
  static constexpr std::size_t MAX_IOV = 512;

  std::size_t step_over(std::size_t written) {
    std::size_t pushed = 0;
    while (written > 0) {
      const Piece& front = pieces_.front();
      const std::size_t rest = front.bytes().size() - front_offset_;
      if (written < rest) {
        front_offset_ += written;
        break;
      }
      written -= rest;
      front_offset_ = 0;
      if (front.reply) --replies_;
      pushed += front.push.payload().size();
      pieces_.pop_front();
    }
    return pushed;
  }

  const int fd_;
  std::deque<Piece> pieces_;
  std::size_t front_offset_ = 0;  // bytes of the first piece already written
  std::size_t replies_ = 0;
  Clock::time_point blocked_since_;
  bool blocked_ = false;
  bool failed_ = false;
};

// A page's socket as its thread reads it, and the stream under the WebSocket layer: it
// reads the page's frames, and what the layer writes joins the writer in order. A read
// that finds nothing waits, in one epoll wait for the socket and the page's queue, at most
// PAGE_READ_TIMEOUT_MS; after every wait, woken or not, what the queue holds goes to the
// writer, so a push never waits longer even if a wake-up were lost. Until the page is
// served (while the upgrade's response is written) a wait lasts until the handshake's
// deadline instead.
class PageStream {
 public:
  using executor_type = asio::any_io_executor;

  PageStream(int fd, ChartServer& server) : fd_(fd), server_(server), writer_(fd) {}
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;
  ~PageStream() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  // The epoll set, holding the socket; edge-triggered, so the socket is read until it has
  // nothing before each wait.
  bool open(Clock::time_point handshake_deadline) {
    deadline_ = handshake_deadline;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd_ >= 0 && watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
  }
  // From here on the connection is a page: its waits end on the queue's wake-ups too, at
  // PAGE_READ_TIMEOUT_MS at the latest, and serve the queue. The queue's eventfd is never
  // read: a wake-up is the edge that the first put after a take makes.
  bool serve(PageQueueHandle queue) {
    const int wake_fd = queue->wake_fd();
    if (wake_fd < 0 || !watch(wake_fd, EPOLLIN)) return false;
    queue_ = std::move(queue);
    return true;
  }

  PageWriter& writer() { return writer_; }
  bool failed() const { return failed_ || writer_.failed(); }

  // Takes what the queue holds to the writer and writes. While the socket takes nothing
  // the frames stay in the queue, where they count against its bound.
  void take_queue() {
    if (queue_ && queue_->overflowed()) failed_ = true;
    if (!queue_ || failed() || writer_.blocked_since()) return;
    queue_->take_all(taken_);
    writer_.add_pushes(taken_);
    write();
  }
  // Waits until every reply added so far is written, serving the queue meanwhile; false
  // when the connection failed.
  bool write_replies() {
    write();
    while (writer_.replies_waiting() != 0 && !failed()) wait();
    return !failed();
  }
  // Waits until everything added is written, or the handshake's deadline passes.
  bool write_all() {
    write();
    while (!writer_.empty() && !failed() && Clock::now() < deadline_) wait();
    return writer_.empty();
  }

  // SyncReadStream.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    const asio::mutable_buffer into = first_nonempty(buffers);
    if (into.size() == 0) return 0;
    for (;;) {
      if (failed()) {
        ec = asio::error::connection_aborted;
        return 0;
      }
      if (readable_) {
        const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          readable_ = false;
        } else if (errno != EINTR) {
          ec = {errno, beast::system_category()};
          return 0;
        }
        continue;
      }
      if (!queue_ && Clock::now() >= deadline_) {
        ec = beast::error::timeout;
        return 0;
      }
      wait();
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // SyncWriteStream: the bytes are taken whole and written in order with the rest. While
  // `capture` is set (the handshake's response) they are kept there instead.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    std::string bytes = beast::buffers_to_string(buffers);
    if (capture != nullptr) {
      *capture += bytes;
      return bytes.size();
    }
    const std::size_t size = bytes.size();
    writer_.add_bytes(std::move(bytes));
    write();
    if (failed()) ec = asio::error::broken_pipe;
    return failed() ? 0 : size;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  executor_type get_executor() noexcept { return server_.executor; }

  // The end of a connection that the WebSocket layer closes: what can still be written
  // goes, then no more is sent.
  void shutdown_send() {
    write();
    ::shutdown(fd_, SHUT_WR);
  }

  std::string* capture = nullptr;

 private:
  template <class MutableBuffers>
  static asio::mutable_buffer first_nonempty(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
      if (asio::mutable_buffer b = *it; b.size() != 0) return b;
    return {};
  }

  bool watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void write() {
    const std::size_t pushed = writer_.write();
    if (pushed != 0) queue_->sent(pushed);
  }

  // One wait, bounded as the class comment says and, while the socket takes nothing of
  // what waits to be written, by the stall limit; a page whose socket takes nothing for
  // that long is dropped.
  void wait() {
    const auto now = Clock::now();
    auto until = queue_ ? now + std::chrono::milliseconds(PAGE_READ_TIMEOUT_MS) : deadline_;
    const auto stalled = writer_.blocked_since();
    if (stalled) until = std::min(until, *stalled + server_.limits.write_stall_limit);
    // Rounded up, so that a wait never ends just short of its deadline and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(until - now, Clock::duration::zero()));
    epoll_event events[2];
    const int n = ::epoll_wait(epoll_fd_, events, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) failed_ = true;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != fd_) continue;  // the queue's wake-up: it is taken below anyway
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
      if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writer_.writable();
    }
    write();
    take_queue();
    if (const auto since = writer_.blocked_since();
        since && Clock::now() - *since >= server_.limits.write_stall_limit)
      failed_ = true;
  }

  const int fd_;
  ChartServer& server_;
  PageWriter writer_;
  int epoll_fd_ = -1;
  PageQueueHandle queue_;         // once a page
  std::vector<TextFrame> taken_;  // the last take's storage, for the next
  Clock::time_point deadline_;    // of the handshake
  bool readable_ = true;          // until a read finds nothing
  bool failed_ = false;
};

inline void teardown(beast::role_type, PageStream& stream, beast::error_code& ec) {
  ec = {};
  stream.shutdown_send();
}

// The handshake's 101 response as the WebSocket layer wrote it, without the Server field
// that the layer always adds (after any decorator, when none set it): the response carries
// only Upgrade, Connection and Sec-WebSocket-Accept.
std::string without_server_field(const std::string& response) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body
  beast::error_code ec;
  parser.put(asio::buffer(response), ec);
  if (ec || !parser.is_header_done()) return response;
  auto head = parser.release();
  head.erase(http::field::server);
  std::ostringstream out;
  out << head.base();
  return std::move(out).str();
}

// One page from its upgrade to its end, on its own thread. Requests are handled one at a
// time; pushes go out while the thread waits for the next request.
//
// Lifetime: the session and its socket belong to that one thread. Source threads reach the
// page only through its PageQueue, which the page list and the session share
// (shared_ptr). Leaving removes the page list's entry first and then closes the queue's
// receiving end, so a source that still holds the queue puts into a closed queue, never
// into a freed session.
class PageSession {
 public:
  PageSession(std::shared_ptr<ChartServer> server, UniqueFd fd)
      : server_(std::move(server)),
        fd_(std::move(fd)),
        stream_(fd_.get(), *server_),
        ws_(stream_) {}
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;
  // The page's place goes first, so that a page count that has dropped means the place
  // is free.
  ~PageSession() {
    --server_->pages;
    leave();
  }

  void run(const PageRequest& request, Clock::time_point deadline) {
    if (!upgrade(request, deadline) || !join()) return;
    BridgeState& bridge = *server_->bridge;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer_, ec);
      if (ec || stream_.failed()) return;
      if (!ws_.got_text()) {
        release_buffer();
        continue;
      }
      const std::string text = beast::buffers_to_string(buffer_.data());
      release_buffer();
      // The reply goes out before any push queued while the request was handled; the
      // next request is read once it is written.
      stream_.writer().add_reply(page_reply_text(bridge, page_id_, text));
      stream_.take_queue();
      if (!stream_.write_replies()) return;
    }
  }

 private:
  // The WebSocket layer's own handshake on the request the listener read: its 101
  // response, written before the deadline.
  bool upgrade(const PageRequest& request, Clock::time_point deadline) {
    if (!stream_.open(deadline)) return false;
    std::string response;
    stream_.capture = &response;
    beast::error_code ec;
    ws_.accept(request, ec);
    stream_.capture = nullptr;
    if (ec) return false;
    stream_.writer().add_bytes(without_server_field(response));
    if (!stream_.write_all()) return false;
    // Pushes are small frames that must leave at once, not wait for the last one's ACK.
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
  }

  bool join() {
    auto queue = std::make_shared<PageQueue>();
    if (!stream_.serve(queue)) return false;
    queue_ = std::move(queue);
    page_id_ = join_page(*server_->bridge->pages, queue_);
    return true;
  }

  void release_buffer() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  }

  // Leaving: the entry first, then the queue's receiving end; the socket closes without a
  // Close frame of the session's own.
  void leave() {
    if (!queue_) return;
    leave_page(*server_->bridge->pages, page_id_);
    queue_->close_receiver();
    queue_.reset();
  }

  const std::shared_ptr<ChartServer> server_;
  UniqueFd fd_;  // outlives its users below
  PageStream stream_;
  websocket::stream<PageStream&> ws_;
  beast::flat_buffer buffer_;
  PageQueueHandle queue_;
  std::uint64_t page_id_ = 0;
};

// The thread of one page, which the listener has counted; the session gives the count
// up when it ends.
void page_thread(std::shared_ptr<ChartServer> server, UniqueFd fd, PageRequest request,
                 Clock::time_point deadline) {
  // A page woken by a broadcast does not take the core from the source thread that woke
  // it: it runs once the broadcast's other wake-ups are out.
  const sched_param no_priority{};
  ::sched_setscheduler(0, SCHED_BATCH, &no_priority);
  std::optional<PageSession> session;
  try {
    session.emplace(server, std::move(fd));
  } catch (...) {
    --server->pages;
    return;
  }
  try {
    session->run(request, deadline);
  } catch (...) {
    // A failure inside one page ends that page only; the session leaves the page list
    // on its way out.
  }
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The listener's thread: it accepts the connections and reads their requests, every
// connection at once, without waiting on any (the rule of who gets in is at the head of
// chart_server.hpp). A connection whose request passes its checks is handed to a page
// thread of its own.
class Listener {
 public:
  Listener(int listen_fd, std::shared_ptr<ChartServer> server, std::size_t max_descriptors)
      : listen_fd_(listen_fd), server_(std::move(server)), max_descriptors_(max_descriptors) {}

  [[noreturn]] void run() {
    std::vector<pollfd> polled;
    for (;;) {
      const auto now = Clock::now();
      const bool accepting = may_accept(now);
      polled.assign(1, {listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
      for (const auto& h : handshakes_) polled.push_back({h.fd.get(), POLLIN, 0});
      ::poll(polled.data(), polled.size(), wait_ms(now, accepting));

      for (std::size_t i = 0; i < handshakes_.size(); ++i)
        if (polled[i + 1].revents != 0 && !read(handshakes_[i])) handshakes_[i].fd.close();
      std::erase_if(handshakes_, [](const Handshake& h) { return !h.fd.valid(); });
      const auto later = Clock::now();
      while (!handshakes_.empty() && later >= handshakes_.front().since + timeout()) {
        handshakes_.pop_front();  // no whole request in time: closed without a response
      }
      if ((polled[0].revents & POLLIN) != 0) accept_all(later);
    }
  }

 private:
  struct Handshake {
    UniqueFd fd;
    Clock::time_point since;  // of its accept
    std::string head;         // what has come of its request
  };

  std::chrono::milliseconds timeout() const { return server_->limits.handshake_timeout; }

  bool has_room() const {
    const std::size_t connections = handshakes_.size() + server_->pages + 1;
    return handshakes_.size() < server_->limits.max_handshakes &&
           connections * CONNECTION_DESCRIPTORS <= max_descriptors_;
  }
  // The oldest handshake may give way to a new connection once it has had its grace.
  bool oldest_may_give_way(Clock::time_point now) const {
    return !handshakes_.empty() && now >= handshakes_.front().since + HANDSHAKE_GRACE;
  }
  bool may_accept(Clock::time_point now) const {
    if (now < paused_until_) return false;
    // Without a handshake to give way, a connection that finds no room is accepted and
    // closed; with one still in its grace, new connections wait in the listening queue.
    return has_room() || handshakes_.empty() || oldest_may_give_way(now);
  }
  // Until the oldest handshake's time is up, the pause is over or, while new connections
  // wait for it, its grace is; rounded up, so that a wait never ends just short.
  int wait_ms(Clock::time_point now, bool accepting) const {
    std::optional<Clock::time_point> until;
    const auto sooner = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
    if (!handshakes_.empty()) sooner(handshakes_.front().since + timeout());
    if (now < paused_until_)
      sooner(paused_until_);
    else if (!accepting)
      sooner(handshakes_.front().since + HANDSHAKE_GRACE);
    if (!until) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // Takes every connection the kernel has queued while there is room for it, or a
  // handshake that may give way to it. A request that came with its connection is read
  // at once.
  void accept_all(Clock::time_point now) {
    while (may_accept(now)) {
      UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        if (out_of_resources(errno)) paused_until_ = now + ACCEPT_RETRY_PAUSE;
        // Nothing more queued, or a connection reset before its accept.
        if (errno != ECONNABORTED && errno != EINTR) return;
        continue;
      }
      if (!has_room()) {
        if (handshakes_.empty()) continue;  // no room at all: closed
        handshakes_.pop_front();            // the oldest gives way, closed
      }
      Handshake h{std::move(fd), now, {}};
      if (read(h)) handshakes_.push_back(std::move(h));
    }
  }

  // Reads what has come of the handshake's request head. False when the connection is
  // done with here: refused, given up, or handed to a page thread.
  bool read(Handshake& h) {
    char bytes[8 * 1024];
    for (;;) {
      const ssize_t n = ::recv(h.fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) {
        h.head.append(bytes, static_cast<std::size_t>(n));
        if (h.head.size() > sizeof bytes) return false;  // over the parser's limit anyway
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      break;
    }
    http::request_parser<http::empty_body> parser;
    beast::error_code ec;
    parser.put(asio::buffer(h.head), ec);
    if (ec == http::error::need_more) return true;
    // A head that announces a body is no upgrade request: it is closed without waiting
    // for the body, as is anything else that is not an upgrade.
    if (ec || !parser.is_done() || !is_websocket_upgrade(parser.get())) return false;
    PageRequest request = parser.release();
    if (auto checked = check_page_request(request, *server_->bridge); !checked) {
      const std::string refusal = refusal_bytes(checked.error());
      // A few bytes into a fresh socket's buffer: they are taken whole.
      ::send(h.fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(h.fd.get(), SHUT_WR);
      return false;
    }
    if (server_->pages >= server_->limits.max_pages) return false;  // closed, no response
    ++server_->pages;
    try {
      std::thread(page_thread, server_, std::move(h.fd), std::move(request), h.since + timeout())
          .detach();
    } catch (...) {
      // No thread: the connection went with the failed start, closed.
      --server_->pages;
    }
    return false;
  }

  const int listen_fd_;
  const std::shared_ptr<ChartServer> server_;
  const std::size_t max_descriptors_;
  std::deque<Handshake> handshakes_;  // oldest first
  Clock::time_point paused_until_;
};

}  // namespace

Result<tcp::acceptor> open_chart_listener(asio::io_context& ioc, std::uint16_t port) {
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  // A plain IPv4 socket whose one option lets it bind over the port's connections of a
  // run that just ended (left in TIME-WAIT when pages were connected), as a restart
  // needs; on Linux it still refuses a port that another socket listens on.
  ec = net::open_cloexec(acceptor, tcp::v4());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return acceptor;
}

void accept_pages(tcp::acceptor& acceptor, std::shared_ptr<BridgeState> bridge,
                  ServerLimits limits) {
  const std::size_t files = open_file_limit();
  const std::size_t max_descriptors = limits.max_descriptors != 0
                                          ? limits.max_descriptors
                                          : files - std::min(files, RESERVED_DESCRIPTORS);
  auto server = std::make_shared<ChartServer>(std::move(bridge), acceptor.get_executor(), limits);
  // The listener waits in poll, never in accept.
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  Listener(acceptor.native_handle(), std::move(server), max_descriptors).run();
}

void run_chart_server(ServerStatusHandle app) {
  asio::io_context ioc(1);
  auto acceptor = open_chart_listener(ioc, app->bridge->port);
  if (!acceptor) {
    app->listen_error.set(std::move(acceptor.error()));
    return;
  }
  accept_pages(*acceptor, app->bridge);
}

}  // namespace kr
