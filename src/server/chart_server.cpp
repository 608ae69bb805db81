#include "server/chart_server.hpp"

#include <netinet/tcp.h>
#include <poll.h>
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

beast::error_code system_error(int code) { return {code, beast::system_category()}; }

// One connection's socket as its thread sees it: a non-blocking socket, an epoll set
// holding it and the page queue's eventfd (and the page list's shared one), and what
// waits to be written. It is the stream under the WebSocket layer: a read that has to
// wait services the queue meanwhile, so the thread's one wait in the steady state is
// epoll_wait (the rules are at the head of chart_server.hpp). What the socket does not
// take waits for EPOLLOUT, and meanwhile new pushes stay in the queue, where they count
// against its bound.
class PageSocket {
 public:
  PageSocket(int fd, std::chrono::milliseconds write_stall_limit)
      : fd_(fd), write_stall_limit_(write_stall_limit) {}
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;
  ~PageSocket() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  bool open() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd_;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &ev) == 0;
  }

  // From here on the queue's wake-ups (its own, and the page list's shared one when
  // there is one) end the wait too, and its frames go out. Call it before the queue is
  // shared.
  bool attach(PageSender queue, int wake_all_fd) {
    const int wake_fd = queue->wake_fd();
    if (wake_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = wake_fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd, &ev) != 0) return false;
    if (wake_all_fd >= 0) {
      ev.data.fd = wake_all_fd;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_all_fd, &ev) == 0) queue->hear_wake_all();
    }
    queue_ = std::move(queue);
    return true;
  }

  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    read_deadline_ = deadline;
  }
  void strip_next_write() { strip_ = true; }
  bool failed() const { return failed_; }

  // The reply to the request in hand; it goes out before any push taken after it.
  void queue_reply(std::string text) {
    Segment out(Segment::Kind::reply);
    out.text = std::move(text);
    out.header_size = static_cast<std::uint8_t>(text_frame_header(out.text.size(), out.header));
    outbox_.push_back(std::move(out));
    ++replies_waiting_;
  }
  // Bytes written as they are (the handshake's refusal or response, the WebSocket
  // layer's own frames).
  void queue_raw(std::string bytes) {
    Segment out(Segment::Kind::raw);
    out.text = std::move(bytes);
    outbox_.push_back(std::move(out));
  }

  // Takes what the queue holds and writes it. While the socket is full the frames stay
  // in the queue.
  void drain_queue() {
    if (failed_ || !queue_) return;
    if (queue_->overflowed()) {
      failed_ = true;
      return;
    }
    if (waiting_writable_) return;
    queue_->take_all(spare_);
    if (!spare_.empty()) {
      Segment batch(Segment::Kind::pushes);
      batch.frames = std::move(spare_);
      spare_ = {};
      outbox_.push_back(std::move(batch));
    }
    flush();
  }
  // Waits until every reply queued so far is written (pushes and wake-ups are served
  // meanwhile); false when the connection failed.
  bool write_replies() {
    flush();
    while (replies_waiting_ != 0 && !failed_) wait(std::nullopt);
    return !failed_;
  }

  // Waits until everything queued is written or `deadline` passes.
  bool write_all(std::chrono::steady_clock::time_point deadline) {
    flush();
    while (!outbox_.empty() && !failed_) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      wait(deadline);
    }
    return !failed_;
  }

  // SyncReadStream, for the HTTP and WebSocket layers.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      into = *it;
      if (into.size() != 0) break;
    }
    if (into.size() == 0) return 0;
    for (;;) {
      if (failed_) {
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
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          readable_ = false;
        } else if (error != EINTR) {
          ec = system_error(error);
          return 0;
        }
        continue;
      }
      if (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_) {
        ec = beast::error::timeout;
        return 0;
      }
      wait(read_deadline_);
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // SyncWriteStream: the bytes are taken over whole and written in order with the rest.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    const std::size_t size = asio::buffer_size(buffers);
    std::string bytes = beast::buffers_to_string(buffers);
    if (strip_) {
      strip_ = false;
      bytes = without_server_field(std::move(bytes));
    }
    queue_raw(std::move(bytes));
    flush();
    if (failed_) {
      ec = asio::error::broken_pipe;
      return 0;
    }
    return size;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The end of a connection that the WebSocket layer closes: what can still be written
  // goes, then no more is sent.
  void shutdown_send() {
    flush();
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  // What waits to be written, in order: a batch of pushes (frames shared with other
  // pages, as taken from the queue), the reply to a request (its header here, its text
  // owned), or raw bytes.
  struct Segment {
    enum class Kind : std::uint8_t { pushes, reply, raw };
    explicit Segment(Kind k) : kind(k) {}

    Kind kind;
    std::vector<TextFrame> frames;  // pushes
    std::string text;               // the reply's payload, or the raw bytes
    char header[10] = {};           // the reply's frame header
    std::uint8_t header_size = 0;

    std::size_t pieces() const {
      return kind == Kind::pushes ? frames.size() : kind == Kind::reply ? 2 : 1;
    }
    std::string_view piece(std::size_t i) const {
      if (kind == Kind::pushes) return frames[i].bytes();
      if (kind == Kind::reply && i == 0) return {header, header_size};
      return text;
    }
  };

  // At most this many pieces per gathered write (the system's limit is 1024).
  static constexpr std::size_t MAX_IOV = 512;

  // One wait for the socket or the queue, bounded by `deadline`, by PAGE_READ_TIMEOUT_MS
  // once there is a queue to serve (a handshake has none, and sleeps until its request
  // comes or its time is up) and, while a write waits, by the stall limit; then the queue
  // is taken.
  void wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    auto until = now + std::chrono::milliseconds(PAGE_READ_TIMEOUT_MS);
    if (deadline && (*deadline < until || !queue_)) until = *deadline;
    if (waiting_writable_) until = std::min(until, waiting_since_ + write_stall_limit_);
    // Rounded up, so that a wait never ends just short of its deadline and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(until - now, clock::duration::zero()));
    epoll_event events[4];
    const int n = ::epoll_wait(epoll_fd_, events, 4, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno != EINTR) failed_ = true;
      return;
    }
    bool writable = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != fd_) continue;  // a wake-up: the queue is taken below anyway
      const auto e = events[i].events;
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
      if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
    }
    if (writable && waiting_writable_) {
      waiting_writable_ = false;
      flush();
    }
    drain_queue();
    if (waiting_writable_ && clock::now() - waiting_since_ >= write_stall_limit_)
      failed_ = true;  // a page whose socket takes nothing for that long is dropped
  }

  // Writes what is waiting in as few gathered writes as the socket takes without
  // blocking; the rest waits for the socket to become writable.
  void flush() {
    if (failed_ || waiting_writable_) return;
    std::size_t pushed_bytes = 0;
    while (!outbox_.empty()) {
      iovec iov[MAX_IOV];
      std::size_t count = 0;
      std::size_t first = front_piece_;
      for (auto seg = outbox_.begin(); seg != outbox_.end() && count < MAX_IOV; ++seg, first = 0) {
        for (std::size_t i = first; i < seg->pieces() && count < MAX_IOV; ++i) {
          std::string_view piece = seg->piece(i);
          if (count == 0) piece.remove_prefix(front_offset_);
          iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
        }
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          waiting_writable_ = true;
          waiting_since_ = std::chrono::steady_clock::now();
          break;
        }
        failed_ = true;
        return;
      }
      // Step over what went out; a piece written in part keeps its offset.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        Segment& seg = outbox_.front();
        const std::size_t rest = seg.piece(front_piece_).size() - front_offset_;
        if (left < rest) {
          front_offset_ += left;
          break;
        }
        left -= rest;
        front_offset_ = 0;
        if (seg.kind == Segment::Kind::pushes)
          pushed_bytes += seg.frames[front_piece_].payload().size();
        if (++front_piece_ < seg.pieces()) continue;
        front_piece_ = 0;
        if (seg.kind == Segment::Kind::reply) --replies_waiting_;
        if (seg.kind == Segment::Kind::pushes) {
          // Its storage goes back to the queue with the next take.
          spare_ = std::move(seg.frames);
          spare_.clear();
        }
        outbox_.pop_front();
      }
    }
    if (pushed_bytes != 0) queue_->sent(pushed_bytes);
  }

  const int fd_;
  const std::chrono::milliseconds write_stall_limit_;
  int epoll_fd_ = -1;
  PageSender queue_;
  std::vector<TextFrame> spare_;  // storage for the next take
  std::deque<Segment> outbox_;
  std::size_t front_piece_ = 0;   // pieces of outbox_.front() written whole
  std::size_t front_offset_ = 0;  // bytes of the next piece already written
  std::size_t replies_waiting_ = 0;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::chrono::steady_clock::time_point waiting_since_;  // of the write that waits
  bool readable_ = true;                                 // until a read finds nothing
  bool waiting_writable_ = false;
  bool strip_ = false;
  bool failed_ = false;
};

}  // namespace

// The stream under a page's WebSocket layer: the connection's PageSocket.
class PageTransport {
 public:
  using executor_type = asio::any_io_executor;

  PageTransport(PageSocket& socket, executor_type executor)
      : socket_(socket), executor_(std::move(executor)) {}

  executor_type get_executor() noexcept { return executor_; }
  PageSocket& page_socket() { return socket_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return socket_.write_some(buffers);
  }

 private:
  PageSocket& socket_;
  executor_type executor_;
};

inline void teardown(beast::role_type, PageTransport& transport, beast::error_code& ec) {
  ec = {};
  transport.page_socket().shutdown_send();
}

namespace {

// The longest request head read (the HTTP parser's own limit).
constexpr std::size_t REQUEST_HEAD_LIMIT = 8 * 1024;

// Who holds the server's connections. A connection is a handshake from its accept until
// its request has been read, and a page once its checks have passed; each has a bound of
// its own, so that connections that never finish their request cannot keep a page out.
// Together they also stay within a number of descriptors (three each), which leaves the
// rest of the program the descriptors it needs. When a new connection finds no room, the
// oldest handshake that has had its time and still waits for its request gives way: its
// socket is shut down, which ends its thread's wait at once. When none may, a newcomer
// whose own request is in takes the place of the oldest handshake still waiting for
// one; any other finds no room (the listener may give it a moment for its request).
class Admission {
 public:
  Admission(ServerLimits limits, std::size_t max_descriptors)
      : limits_(limits), max_descriptors_(max_descriptors) {}

  const ServerLimits& limits() const { return limits_; }

  // A new handshake on `fd`: its serial, or none when there is no room for it; then
  // `silent` tells whether nothing of its request had come when it was looked at.
  struct Admitted {
    std::optional<std::uint64_t> serial;
    bool silent = false;
  };
  Admitted admit(int fd) {
    if (auto serial = take_place(fd, /*whole_request=*/false)) return {serial};
    // Nobody could give way. A chart page sends its request with its connection: with
    // it in, the newcomer takes the place of the oldest handshake still waiting for its
    // own, however young.
    const RequestIn in = request_in(fd);
    if (in != RequestIn::whole) return {std::nullopt, in == RequestIn::nothing};
    return {take_place(fd, /*whole_request=*/true)};
  }
  // The handshake's request has been read: it leaves the list. False when it gave way
  // meanwhile (it no longer counts then).
  bool finish(std::uint64_t serial) {
    return state_.with_lock([&](State& s) {
      const auto it = std::ranges::find(s.waiting, serial, &Waiting::serial);
      if (it == s.waiting.end()) return false;
      s.waiting.erase(it);
      return true;
    });
  }
  // The connection ends, `finished` when its finish() was true.
  void end(std::uint64_t serial, bool finished) {
    state_.with_lock([&](State& s) {
      const auto it = std::ranges::find(s.waiting, serial, &Waiting::serial);
      if (it != s.waiting.end()) {
        s.waiting.erase(it);
        --s.connections;
      } else if (finished) {
        --s.connections;
      }
    });
  }
  bool take_page() {
    return state_.with_lock([&](State& s) {
      if (s.pages >= limits_.max_pages) return false;
      ++s.pages;
      return true;
    });
  }
  void leave_page() {
    state_.with_lock([](State& s) { --s.pages; });
  }

 private:
  // What a connection holds once it is a page: its socket, its epoll set and its queue's
  // eventfd. A handshake holds one less, but is counted as what it may become, so that
  // a page never finds its last descriptor taken by another handshake.
  static constexpr std::size_t CONNECTION_DESCRIPTORS = 3;
  // A handshake has this long to send its request before it may give way to a newcomer,
  // so that a page whose request is still on its way is not pushed out.
  static constexpr std::chrono::milliseconds HANDSHAKE_GRACE{1000};

  std::optional<std::uint64_t> take_place(int fd, bool whole_request) {
    const auto now = std::chrono::steady_clock::now();
    return state_.with_lock([&](State& s) -> std::optional<std::uint64_t> {
      const auto full = [&] {
        return s.waiting.size() >= limits_.max_handshakes ||
               descriptors(s) + CONNECTION_DESCRIPTORS > max_descriptors_;
      };
      while (full()) {
        // The oldest handshake past its grace gives way; one whose whole request waits in
        // its socket never does (a page its thread has not read yet: it finishes at once).
        auto victim = std::ranges::find_if(s.waiting, [&](const Waiting& w) {
          return now - w.since >= HANDSHAKE_GRACE && request_in(w.fd) != RequestIn::whole;
        });
        if (victim == s.waiting.end() && whole_request)
          victim = std::ranges::find_if(
              s.waiting, [](const Waiting& w) { return request_in(w.fd) != RequestIn::whole; });
        if (victim == s.waiting.end()) return std::nullopt;
        // The socket is still open: its thread closes it only after end(), which takes
        // this lock.
        ::shutdown(victim->fd, SHUT_RDWR);
        s.waiting.erase(victim);
        --s.connections;
      }
      s.waiting.push_back({++s.last_serial, fd, now});
      ++s.connections;
      return s.last_serial;
    });
  }

  // How much of a request's head waits in the socket, not yet read: looked at without
  // taking it, so that its own thread still reads it. A peer that has closed counts as
  // having sent part of one.
  enum class RequestIn { nothing, part, whole };
  static RequestIn request_in(int fd) {
    char head[REQUEST_HEAD_LIMIT];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RequestIn::nothing;
    if (n > 0 && std::string_view(head, static_cast<std::size_t>(n)).find("\r\n\r\n") !=
                     std::string_view::npos)
      return RequestIn::whole;
    return RequestIn::part;
  }

  struct Waiting {
    std::uint64_t serial;
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  struct State {
    std::deque<Waiting> waiting;  // the handshakes, oldest first
    std::uint64_t last_serial = 0;
    std::size_t connections = 0;  // that count: not ended, not given way
    std::size_t pages = 0;        // of them, pages
  };
  static std::size_t descriptors(const State& s) { return CONNECTION_DESCRIPTORS * s.connections; }

  const ServerLimits limits_;
  const std::size_t max_descriptors_;
  Synchronized<State> state_;
};

// What every connection thread shares with the listener.
struct PageServer {
  PageServer(std::shared_ptr<BridgeState> b, asio::any_io_executor e, ServerLimits limits,
             std::size_t max_descriptors)
      : bridge(std::move(b)), executor(std::move(e)), admission(limits, max_descriptors) {}

  std::shared_ptr<BridgeState> bridge;
  asio::any_io_executor executor;  // of the I/O context every page shares; never run
  Admission admission;
};

// An accepted connection: its socket, and its place among the handshakes or the pages.
// The socket is closed only after the handshake list no longer names it.
class Connection {
 public:
  Connection(std::shared_ptr<PageServer> server, UniqueFd fd, std::uint64_t serial)
      : server_(std::move(server)), fd_(std::move(fd)), serial_(serial) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    leave_pages();
    server_->admission.end(serial_, finished_);
  }

  PageServer& server() const { return *server_; }
  int fd() const { return fd_.get(); }

  // The request has been read: the connection leaves the handshakes. False when it gave
  // way to a newer one meanwhile.
  bool request_read() { return finished_ = server_->admission.finish(serial_); }
  // False when every page place is taken.
  bool become_page() { return page_ = server_->admission.take_page(); }
  void leave_pages() {
    if (page_) server_->admission.leave_page();
    page_ = false;
  }

 private:
  const std::shared_ptr<PageServer> server_;
  UniqueFd fd_;
  const std::uint64_t serial_;
  bool finished_ = false;
  bool page_ = false;
};

// One connection from its first byte to its end, on its own thread: the handshake,
// then the page loop. Requests are handled one at a time; pushes go out while the
// thread waits for the next request.
//
// Lifetime: the session and its socket belong to that one thread. Source threads reach
// the page only through its PageQueue, which the page list and the session share
// (shared_ptr). Leaving removes the page list's entry first and then closes the queue's
// receiving end, so a source that still holds the queue puts into a closed queue, never
// into a freed session.
class PageSession {
 public:
  explicit PageSession(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)),
        bridge_(connection_->server().bridge),
        page_(connection_->fd(), connection_->server().admission.limits().write_stall_limit),
        ws_(page_, connection_->server().executor) {}

  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;
  ~PageSession() { leave(); }

  void run() {
    if (!page_.open() || !handshake() || !join()) return;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer_, ec);
      if (ec || page_.failed()) return;
      if (!ws_.got_text()) {
        release_buffer();
        continue;
      }
      const std::string text = beast::buffers_to_string(buffer_.data());
      release_buffer();
      // The reply goes out before any push queued while the request was handled; the
      // next request is read once it is written.
      page_.queue_reply(page_reply_text(*bridge_, id_, text));
      page_.drain_queue();
      if (!page_.write_replies()) return;
    }
  }

 private:
  bool handshake() {
    const auto deadline = std::chrono::steady_clock::now() +
                          connection_->server().admission.limits().handshake_timeout;
    page_.set_read_deadline(deadline);
    // The head is read whole before it is parsed, so that the connection leaves the
    // handshakes as soon as its bytes are in (while they wait in the socket, the listener
    // sees them there and keeps the connection too).
    beast::error_code ec;
    if (!read_head(ec) || !connection_->request_read()) return false;
    http::read(page_, buffer_, request_, ec);
    if (ec || !is_websocket_upgrade(request_)) return false;
    auto checked = check_page_request(request_, *bridge_);
    if (!checked) {
      page_.queue_raw(refusal_bytes(checked.error()));
      page_.write_all(deadline);
      page_.shutdown_send();
      return false;
    }
    if (!connection_->become_page()) return false;
    page_.strip_next_write();
    ws_.accept(request_, ec);
    if (ec || page_.failed()) return false;
    page_.set_read_deadline(std::nullopt);
    // Pushes are small frames that must leave at once, not wait for the last one's ACK.
    const int on = 1;
    ::setsockopt(connection_->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    buffer_.clear();
    request_ = {};
    return true;
  }

  // Reads until the buffer holds a request head's end, within the parser's limit.
  bool read_head(beast::error_code& ec) {
    for (;;) {
      const std::string_view in(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (in.find("\r\n\r\n") != std::string_view::npos) return true;
      if (in.size() >= REQUEST_HEAD_LIMIT) return false;
      const std::size_t n = page_.read_some(buffer_.prepare(REQUEST_HEAD_LIMIT - in.size()), ec);
      if (ec) return false;
      buffer_.commit(n);
    }
  }

  bool join() {
    auto queue = std::make_shared<PageQueue>();
    if (!page_.attach(queue, bridge_->pages->wake_all_fd())) return false;
    queue_ = std::move(queue);
    id_ = join_page(*bridge_->pages, queue_);
    return true;
  }

  void release_buffer() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  }

  // Leaving: the page's place goes first (so a page count that has dropped means the place
  // is free), then the entry, then the queue's receiving end; the connection closes the
  // socket without a Close frame of the session's own.
  void leave() {
    connection_->leave_pages();
    if (!queue_) return;
    leave_page(*bridge_->pages, id_);
    queue_->close_receiver();
    queue_.reset();
  }

  std::unique_ptr<Connection> connection_;  // outlives the socket's users below
  std::shared_ptr<BridgeState> bridge_;
  PageSocket page_;
  websocket::stream<PageTransport> ws_;
  beast::flat_buffer buffer_;
  PageRequest request_;
  PageSender queue_;
  std::uint64_t id_ = 0;
};

void connection_thread(std::unique_ptr<Connection> connection) {
  try {
    PageSession session(std::move(connection));
    session.run();
  } catch (...) {
    // A failure inside one connection ends that connection only; the session has
    // already left the page list in its destructor.
  }
}

// The listener's loop: it accepts connections and starts their threads. A newcomer that
// finds no room and has sent nothing yet is given a moment of its own for its request (a
// chart page sends it with its connection) while the listener goes on accepting; it is
// let in once its request is in or room is made, and closed when its moment is over. One
// that finds no room and has begun a request it has not finished is closed at once. While
// every such moment is taken the listener accepts nobody: the connections wait in the
// listening socket's queue, where their requests arrive.
// The most newcomers waiting for their request, and how long each may wait. Their
// sockets come out of the descriptors the listener keeps back from the connections.
constexpr std::size_t MAX_NEWCOMERS = 16;
constexpr std::chrono::milliseconds NEWCOMER_WAIT{20};
// Accepts taken in one go before the newcomers are looked at again.
constexpr int ACCEPT_BATCH = 32;

class Listener {
 public:
  Listener(int listen_fd, std::shared_ptr<PageServer> server)
      : listen_fd_(listen_fd), server_(std::move(server)) {}

  [[noreturn]] void run() {
    std::vector<pollfd> polled;
    for (;;) {
      const bool room = newcomers_.size() < MAX_NEWCOMERS;
      polled.assign(1, pollfd{listen_fd_, static_cast<short>(room ? POLLIN : 0), 0});
      for (const auto& n : newcomers_) polled.push_back({n.fd.get(), POLLIN, 0});
      ::poll(polled.data(), polled.size(), wait_ms());
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = newcomers_.size(); i-- > 0;) {
        if (polled[i + 1].revents == 0 && now < newcomers_[i].until) continue;
        UniqueFd fd = std::move(newcomers_[i].fd);
        newcomers_.erase(newcomers_.begin() + static_cast<std::ptrdiff_t>(i));
        if (auto serial = server_->admission.admit(fd.get()).serial) start(std::move(fd), *serial);
      }
      if ((polled[0].revents & POLLIN) != 0 && !accept_some())
        std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
    }
  }

 private:
  struct Newcomer {
    UniqueFd fd;
    std::chrono::steady_clock::time_point until;
  };

  // Until the first newcomer's moment is over (rounded up); no limit without one.
  int wait_ms() const {
    if (newcomers_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        newcomers_.front().until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // Takes the connections waiting to be accepted. False when the listener is to pause
  // first: an accept failed, or a connection's thread could not be started (that
  // connection is then closed).
  bool accept_some() {
    for (int i = 0; i < ACCEPT_BATCH && newcomers_.size() < MAX_NEWCOMERS; ++i) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      UniqueFd fd(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                            SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid())
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
      if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
      const auto admitted = server_->admission.admit(fd.get());
      if (admitted.serial) {
        if (!start(std::move(fd), *admitted.serial)) return false;
      } else if (admitted.silent) {
        newcomers_.push_back({std::move(fd), std::chrono::steady_clock::now() + NEWCOMER_WAIT});
      }
    }
    return true;
  }

  bool start(UniqueFd fd, std::uint64_t serial) {
    try {
      auto connection = std::make_unique<Connection>(server_, std::move(fd), serial);
      // When the thread cannot start, the connection it was given is dropped with it.
      std::thread(connection_thread, std::move(connection)).detach();
      return true;
    } catch (...) {
      return false;
    }
  }

  const int listen_fd_;
  const std::shared_ptr<PageServer> server_;
  std::deque<Newcomer> newcomers_;  // the first to end its wait first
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
  // The descriptors the rest of the program keeps (the window, the sources' connections,
  // the settings' saves) and the newcomers'.
  constexpr std::size_t RESERVED_DESCRIPTORS = 64 + MAX_NEWCOMERS;
  const std::size_t files = open_file_limit();
  const std::size_t max_descriptors = limits.max_descriptors != 0
                                          ? limits.max_descriptors
                                          : files - std::min(files, RESERVED_DESCRIPTORS);
  auto server = std::make_shared<PageServer>(std::move(bridge), acceptor.get_executor(), limits,
                                             max_descriptors);
  // The listener waits in poll, never in accept.
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  Listener(acceptor.native_handle(), std::move(server)).run();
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
