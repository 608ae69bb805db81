// A small HTTP/1.1 server on 127.0.0.1 that answers each request with the next scripted
// reply, written byte for byte: statuses, broken or oversized bodies, streams, silence.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr::test {

// Serves a loopback HTTP peer whose replies are queued ahead of time. The constructor binds a
// kernel-chosen loopback port and starts one thread that polls the listener and every open
// connection. Each received chunk is appended to that connection's buffer, and serve() cuts out
// complete requests, records them in seen_, and answers each with the front ScriptStep, or with a
// 500 "no script" when the queue is empty. push() and seen() run on the test's thread, so the step
// queue and the record are shared under mutex_; the connection map is touched only by the server
// thread.
struct ScriptStep {
  std::string raw;           // bytes to send in answer
  bool close_after = false;  // close the connection once sent
  bool hang = false;         // send nothing, keep the connection open
};

// A complete answer with a Content-Length.
inline ScriptStep http_answer(unsigned status, std::string body,
                              std::string content_type = "application/json",
                              std::string extra_headers = "") {
  // The reason phrase is a fixed X, so only the status number varies. An empty content_type leaves
  // Content-Type out entirely. extra_headers is pasted in verbatim, so each header in it must end
  // with its own CRLF.
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
  raw += extra_headers;
  // The length always matches the body, e.g. body "{}" gives Content-Length: 2. A mismatched
  // length, a stream or a broken body needs a ScriptStep written by hand.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return {std::move(raw), false, false};
}

// One request as cut out by serve(): head is everything before the blank line, without the
// CRLFCRLF, and body is exactly Content-Length bytes after it.
struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
};

class ScriptServer {
 public:
  ScriptServer() {
    // Port 0 lets the kernel pick a free port, and getsockname reads back which one, so port_ is
    // set before the thread starts.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run() checks stop_ between polls of at most 20 ms, so join returns soon after. Sockets are
  // closed only once the thread has exited, because connections_ is used without a lock.
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, buffer] : connections_) close(fd);
    close(listener_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  void push(ScriptStep step) {
    std::lock_guard g(mutex_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy, so the caller can look at it while the server thread keeps appending.
  std::vector<SeenRequest> seen() {
    std::lock_guard g(mutex_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      // The poll set is rebuilt on each pass because connections are added and removed inside the
      // loop; index 0 is always the listener.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [fd, buffer] : connections_) fds.push_back({fd, POLLIN, 0});
      // The 20 ms timeout bounds how long a stop request goes unnoticed; a timeout or an error
      // simply starts the next pass.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // operator[] inserts an empty buffer for the new connection, which joins the poll set on
        // the next pass.
        if (fd >= 0) connections_[fd];
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        // POLLHUP and POLLERR also lead to recv, whose zero or negative result closes and forgets
        // the connection.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int fd = fds[i].fd;
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          close(fd);
          connections_.erase(fd);
          continue;
        }
        std::string& buffer = connections_[fd];
        buffer.append(chunk, static_cast<std::size_t>(n));
        serve(fd, buffer);
      }
    }
  }

  // Answers every complete request in the buffer.
  void serve(int fd, std::string& buffer) {
    for (;;) {
      // A request is complete once the blank line is found and Content-Length body bytes follow
      // it. For example, a head ending at index 100 with Content-Length: 5 needs 100 + 4 + 5 = 109
      // bytes buffered.
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::size_t length = 0;
      std::string head = buffer.substr(0, end);
      std::string lower = head;
      // Header names are matched without regard to case by searching a lowercased copy. The first
      // content-length: anywhere in the head wins, and a missing one means no body.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        // at + 15 skips the 15 characters of "content-length:". stoul then skips the following
        // space and stops at the CR.
        length = std::stoul(lower.substr(at + 15));
      }
      if (buffer.size() < end + 4 + length) return;
      SeenRequest request{head, buffer.substr(end + 4, length)};
      // Removing the consumed bytes lets the loop go on to a pipelined request already in the same
      // buffer.
      buffer.erase(0, end + 4 + length);
      ScriptStep step;
      {
        // The request is recorded before a step is chosen, so seen() also lists requests that got
        // the 500 fallback or a hang.
        std::lock_guard g(mutex_);
        seen_.push_back(std::move(request));
        if (steps_.empty()) {
          step = http_answer(500, "no script");
        } else {
          step = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      // A hang step sends nothing and returns. Any further requests already buffered stay
      // unanswered until more bytes arrive on this connection.
      if (step.hang) return;
      std::size_t sent = 0;
      // send may write only part of the data, so it loops. MSG_NOSIGNAL keeps a departed client
      // from raising SIGPIPE. A failed send stops sending, but the connection stays open unless
      // close_after is set.
      while (sent < step.raw.size()) {
        const ssize_t n = send(fd, step.raw.data() + sent, step.raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // Returning right after erase is required, because buffer refers into the map entry that was
      // just erased.
      if (step.close_after) {
        close(fd);
        connections_.erase(fd);
        return;
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test's thread while run() reads it on the
  // server thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, std::string> connections_;  // the server thread's alone
  std::mutex mutex_;
  std::deque<ScriptStep> steps_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kr::test
