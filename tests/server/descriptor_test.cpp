// Descriptors of the chart server and the HTTP client never reach a program we start:
// every socket is close-on-exec from the moment it exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "net/http_client.hpp"
#include "support/scripted_server.hpp"
#include "support/test_server.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;

std::optional<std::uint16_t> port_of(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0 || addr.ss_family != AF_INET) return std::nullopt;
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// The inodes of this process's TCP sockets that `mine` picks, by descriptor.
std::set<ino_t> socket_inodes(const std::function<bool(int fd)>& mine) {
  std::set<ino_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    // Through the /proc link rather than fstat, which the thread sanitizer counts as a
    // use of a descriptor other threads own.
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (mine(fd)) out.insert(st.st_ino);
  }
  return out;
}

// What a freshly executed program holds: the targets of its descriptors as `ls` sees
// them in /proc ("socket:[inode]" for sockets).
std::string descriptors_of_a_started_program() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(Descriptors, ListenerPagesAndClientConnectionsStayOutOfStartedPrograms) {
  auto bridge = test::start_test_server();
  const std::uint16_t server_port = bridge->port;
  test::TestPage page(server_port);
  page.send(R"({"op":"hello","id":1})");
  ASSERT_TRUE(page.next().has_value());

  // A kept-alive client connection in the pool.
  test::ScriptedServer peer([](int fd, int) {
    test::ScriptedServer::read_request(fd);
    test::ScriptedServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  });
  net::HttpAgent agent;
  ASSERT_TRUE(
      agent.request({"GET", "http://127.0.0.1:" + std::to_string(peer.port()) + "/", {}, ""}));

  // The server's side: the listener and the accepted page, both on the server's port;
  // the client's side: the pooled connection to the peer. The test page's own socket is
  // the test's, not the program's, and is left out.
  const auto ours = socket_inodes([&](int fd) {
    return port_of(fd, false) == server_port || port_of(fd, true) == peer.port();
  });
  ASSERT_EQ(ours.size(), 3u);

  const std::string seen = descriptors_of_a_started_program();
  ASSERT_NE(seen.find("total"), std::string::npos) << seen;
  for (const ino_t inode : ours)
    EXPECT_EQ(seen.find("socket:[" + std::to_string(inode) + "]"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kr
