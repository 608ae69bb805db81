// A crowd of local connections to a port, in a process of its own so that its
// descriptors do not count against the server's. None of them knows the page token.
// Usage: connection_crowd PORT COUNT KIND
//   idle          sends nothing and stays open; not renewed when the server closes it
//   silent        sends nothing
//   early-close   sends nothing and closes after 0.9 s
//   half-closed   ends its sending side at once and waits
//   reset         resets the connection as soon as it is made
//   split         half of an upgrade request at once, the rest 0.98 s later
//   length-body   a whole request announcing a body of 1,000 bytes that never comes
//   chunked-body  a whole request announcing a chunked body that never comes
//   wrong-token   a whole upgrade request with a wrong token, again as soon as it is answered
//   dribble       one byte a second of a request that never ends
// Every kind but idle connects again as soon as its connection ends. Prints "ready" once
// every connection has been started; on the line "stats" it prints how many connections
// it has made. It closes everything and ends when its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Kind {
  idle,
  silent,
  early_close,
  half_closed,
  reset,
  split,
  length_body,
  chunked_body,
  wrong_token,
  dribble
};

const std::map<std::string_view, Kind> KINDS = {
    {"idle", Kind::idle},
    {"silent", Kind::silent},
    {"early-close", Kind::early_close},
    {"half-closed", Kind::half_closed},
    {"reset", Kind::reset},
    {"split", Kind::split},
    {"length-body", Kind::length_body},
    {"chunked-body", Kind::chunked_body},
    {"wrong-token", Kind::wrong_token},
    {"dribble", Kind::dribble},
};

std::string upgrade_head(std::uint16_t port, std::string_view extra_fields = {}) {
  return "GET /v1?t=not-the-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: https://chart.kestrova.com\r\n" +
         std::string(extra_fields) + "\r\n";
}

struct Member {
  int fd = -1;
  bool connected = false;
  std::size_t sent = 0;          // bytes of the request sent
  clock_type::time_point since;  // of the connection
  clock_type::time_point next;   // of its next step
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_bytes(Member& m, std::string_view bytes) {
  const auto n = ::send(m.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n > 0) m.sent += static_cast<std::size_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !KINDS.contains(argv[3])) {
    std::fprintf(stderr, "usage: connection_crowd PORT COUNT KIND (see the source)\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto count = static_cast<std::size_t>(std::atol(argv[2]));
  const Kind kind = KINDS.at(argv[3]);

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const std::string head = upgrade_head(port);
  const std::string request =
      kind == Kind::length_body    ? upgrade_head(port, "Content-Length: 1000\r\n")
      : kind == Kind::chunked_body ? upgrade_head(port, "Transfer-Encoding: chunked\r\n")
                                   : head;
  std::size_t made = 0;
  const auto start_member = [&](Member& m, clock_type::time_point now) {
    m = Member{connect_to(port), false, 0, now, now};
    if (m.fd >= 0) ++made;
  };

  std::vector<Member> crowd(count);
  const auto start = clock_type::now();
  for (std::size_t i = 0; i < count; ++i) {
    start_member(crowd[i], start);
    // Timed steps spread over the first second, so they do not all come at once.
    crowd[i].next = start + std::chrono::milliseconds(1000 * i / std::max<std::size_t>(count, 1));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<pollfd> polled;
  for (;;) {
    polled.assign(1, pollfd{0, POLLIN, 0});
    for (const auto& m : crowd)
      polled.push_back({m.fd, static_cast<short>(POLLIN | (m.connected ? 0 : POLLOUT)), 0});
    ::poll(polled.data(), polled.size(), 10);
    if (polled[0].revents != 0) {
      char line[64];
      const ssize_t n = ::read(0, line, sizeof line);
      if (n <= 0) break;
      if (std::string_view(line, static_cast<std::size_t>(n)).starts_with("stats")) {
        std::printf("%zu\n", made);
        std::fflush(stdout);
      }
    }
    const auto now = clock_type::now();
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      Member& m = crowd[i];
      if (m.fd < 0) {
        if (kind != Kind::idle) start_member(m, now);
        continue;
      }
      const short ev = polled[i + 1].revents;
      bool gone = (ev & (POLLHUP | POLLERR)) != 0;
      if (!gone && (ev & POLLIN) != 0) {
        char sink[512];
        gone = ::recv(m.fd, sink, sizeof sink, 0) <= 0;
      }
      if (!gone && !m.connected && (ev & POLLOUT) != 0) {
        m.connected = true;
        switch (kind) {
          case Kind::half_closed:
            ::shutdown(m.fd, SHUT_WR);
            break;
          case Kind::reset: {
            const linger abort_it{1, 0};
            ::setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it);
            ::close(m.fd);
            start_member(m, now);
            continue;
          }
          case Kind::split:
            send_bytes(m, std::string_view(head).substr(0, head.size() / 2));
            m.next = now + 980ms;
            break;
          case Kind::length_body:
          case Kind::chunked_body:
          case Kind::wrong_token:
            send_bytes(m, request);
            break;
          default:
            break;
        }
      }
      if (!gone && m.connected && now >= m.next) {
        if (kind == Kind::early_close && now - m.since >= 900ms) {
          ::close(m.fd);
          start_member(m, now);
          continue;
        }
        if (kind == Kind::split && m.sent < head.size())
          send_bytes(m, std::string_view(head).substr(m.sent));
        if (kind == Kind::dribble) {
          send_bytes(m, m.sent < head.size() - 2 ? std::string_view(head).substr(m.sent, 1) : "a");
          m.next = now + 1s;
        }
      }
      if (gone) {
        ::close(m.fd);
        m.fd = -1;
        if (kind != Kind::idle) start_member(m, now);
      }
    }
  }
  for (auto& m : crowd)
    if (m.fd >= 0) ::close(m.fd);
  return 0;
}
