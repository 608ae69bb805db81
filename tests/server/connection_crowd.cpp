// A crowd of local connections to a port, in a process of its own so that its
// descriptors do not count against the server's.
// Usage: connection_crowd PORT COUNT idle|dribble
//   idle     every connection sends nothing and stays open
//   dribble  every connection sends one byte a second of a request that never ends, and
//            connects again when the server drops it
// Prints "ready" once every connection has been started; on the line "dropped" it prints
// how many the server has closed so far. It closes everything and ends when its standard
// input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::string_view ENDLESS_REQUEST = "GET /v1 HTTP/1.1\r\nX-Slow: ";

struct Member {
  int fd = -1;
  std::size_t sent = 0;
  clock_type::time_point next_byte;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: connection_crowd PORT COUNT idle|dribble\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto count = static_cast<std::size_t>(std::atol(argv[2]));
  const bool dribble = std::string_view(argv[3]) == "dribble";

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::vector<Member> crowd(count);
  const auto start = clock_type::now();
  for (std::size_t i = 0; i < count; ++i) {
    crowd[i].fd = connect_to(port);
    // Spread over the first second, so the bytes do not all arrive at once.
    crowd[i].next_byte = start + std::chrono::milliseconds(1000 * i / count);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::size_t dropped = 0;
  std::vector<pollfd> polled;
  for (;;) {
    polled.assign(1, pollfd{0, POLLIN, 0});
    for (const auto& m : crowd) polled.push_back({m.fd, POLLIN, 0});
    ::poll(polled.data(), polled.size(), 20);
    if (polled[0].revents != 0) {
      char line[64];
      const ssize_t n = ::read(0, line, sizeof line);
      if (n <= 0) break;
      if (std::string_view(line, static_cast<std::size_t>(n)).starts_with("dropped")) {
        std::printf("%zu\n", dropped);
        std::fflush(stdout);
      }
    }
    const auto now = clock_type::now();
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      Member& m = crowd[i];
      const short ev = polled[i + 1].revents;
      bool gone = m.fd < 0 || (ev & (POLLHUP | POLLERR)) != 0;
      if (!gone && (ev & POLLIN) != 0) {
        char sink[256];
        gone = ::recv(m.fd, sink, sizeof sink, 0) <= 0;
      }
      if (!gone && dribble && now >= m.next_byte) {
        const char byte = m.sent < ENDLESS_REQUEST.size() ? ENDLESS_REQUEST[m.sent] : 'a';
        if (::send(m.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++m.sent;
        m.next_byte = now + std::chrono::seconds(1);
      }
      if (gone && dribble) {
        if (m.fd >= 0) {
          ::close(m.fd);
          ++dropped;
        }
        m = Member{connect_to(port), 0, now};
      } else if (gone && m.fd >= 0) {
        ++dropped;
        ::close(m.fd);
        m.fd = -1;
      }
    }
  }
  for (auto& m : crowd)
    if (m.fd >= 0) ::close(m.fd);
  return 0;
}
