// A chart server on a port the system chooses, a WebSocket page client and a raw TCP
// client, for the server's tests and its harness.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "build_settings.hpp"
#include "core/bridge_state.hpp"
#include "server/chart_server.hpp"
#include "support/wait.hpp"

namespace kr::test {

inline constexpr char TEST_TOKEN[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Starts the listener on 127.0.0.1 and a free port; the bridge's port is set to it so
// the Host rule matches. The listener thread runs until the process ends.
inline std::shared_ptr<BridgeState> start_test_server(std::vector<std::string> extra_origins = {}) {
  auto bridge = std::make_shared<BridgeState>();
  bridge->token = TEST_TOKEN;
  bridge->extra_origins = std::move(extra_origins);
  bridge->pages = make_page_list();
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  auto acceptor = open_chart_listener(*ioc, 0);
  if (!acceptor) throw std::runtime_error(acceptor.error());
  bridge->port = acceptor->local_endpoint().port();
  auto shared_acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*acceptor));
  std::thread([ioc, shared_acceptor, bridge] { accept_pages(*shared_acceptor, bridge); }).detach();
  return bridge;
}

inline std::string page_target(std::string_view token = TEST_TOKEN) {
  return "/v1?t=" + std::string(token);
}

// A page: connects, sends texts, and collects what the server sends.
class TestPage {
 public:
  explicit TestPage(std::uint16_t port, std::string origin = settings::CHART_ORIGIN)
      : ws_(ioc_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    ws_.next_layer().connect(ep);
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& req) {
          req.set(boost::beast::http::field::origin, origin);
        }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), page_target());
    start_read();
  }

  void send(std::string_view text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text.data(), text.size()));
  }
  void send_binary(std::string_view text) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(text.data(), text.size()));
  }
  void close() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

  // The next message, or nullopt after `wait` without one (or when the connection ended).
  std::optional<std::string> next(std::chrono::milliseconds wait = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (inbox_.empty() && !ended_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      ioc_.run_one_for(deadline - now);
      if (ioc_.stopped()) ioc_.restart();
    }
    if (inbox_.empty()) return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }
  // Sends one request and returns the next message.
  std::string ask(std::string_view text) {
    send(text);
    return next().value_or("<nothing>");
  }
  bool ended() const { return ended_; }

 private:
  void start_read() {
    ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) {
        ended_ = true;
        return;
      }
      inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      start_read();
    });
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  bool ended_ = false;
};

// A plain TCP connection for exact bytes.
class RawClient {
 public:
  // `receive_buffer` > 0 makes the socket's receive buffer that small (set before
  // connecting, so the window stays small).
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
