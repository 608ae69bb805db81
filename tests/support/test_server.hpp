// A chart server on a port the system chooses, a WebSocket page client and a raw TCP
// client, for the server's tests and its harness.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "server/bridge_state.hpp"
#include "server/chart_server.hpp"
#include "support/wait.hpp"

namespace kr::test {

inline constexpr char TEST_TOKEN[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Starts the listener on 127.0.0.1 and a free port; the bridge's port is set to it so
// the Host rule matches. The listener thread runs until the process ends; `listener`, when
// given, receives its thread id.
std::shared_ptr<BridgeState> start_test_server(std::vector<std::string> extra_origins = {},
                                               ServerLimits limits = {}, pid_t* listener = nullptr);

inline std::string page_target(std::string_view token = TEST_TOKEN) {
  return "/v1?t=" + std::string(token);
}

// A page: connects, sends texts, and collects what the server sends. (Compiled once, in
// test_server.cpp: the WebSocket client is the costliest code the suites build.)
class TestPage {
 public:
  explicit TestPage(std::uint16_t port, std::string origin = settings::CHART_ORIGIN);
  ~TestPage();
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  void send(std::string_view text);
  void send_binary(std::string_view text);
  void close();

  // The next message, or nullopt after `wait` without one (or when the connection ended).
  std::optional<std::string> next(std::chrono::milliseconds wait = PATIENCE);
  // Sends one request and returns the next message.
  std::string ask(std::string_view text);
  bool ended() const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// A plain TCP connection for exact bytes.
class RawClient {
 public:
  // `receive_buffer` > 0 makes the socket's receive buffer that small (set before
  // connecting, so the window stays small). For a window that stays small but keeps
  // data flowing once read, give a `max_segment` well below it too: a window narrower
  // than one segment (64 KB on loopback) is sent into only by the sender's probes.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0, int max_segment = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (max_segment > 0)
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (EOF or reset) before the wait ran out
  };
  // Reads until the server closes, `stop_at` appears, or `wait` passes.
  Received receive(std::chrono::milliseconds wait, std::string_view stop_at = {}) {
    Received out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!stop_at.empty() && out.bytes.find(stop_at) != std::string::npos) return out;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One masked client Text frame (payload under 126 bytes).
inline std::string client_text_frame(std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

inline std::string upgrade_request(std::uint16_t port, std::string_view target,
                                   std::string_view origin = settings::CHART_ORIGIN) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\n";
  r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  r += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
  r += "\r\n";
  return r;
}

}  // namespace kr::test
