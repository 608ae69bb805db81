// The test's end of a control line to the setup page of the program's peer build
// (peer_program_main.cpp); the program itself runs as a test::ProgramProcess.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "support/process.hpp"

namespace kr::test {

// The test's end of the control line: listens before the program starts (its path goes
// into KR_TEST_CONTROL), then runs script in the program's setup page.
class PageControl {
 public:
  explicit PageControl(const std::filesystem::path& path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    text.copy(address.sun_path, text.size());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 1) != 0)
      throw std::runtime_error("control socket");
  }
  ~PageControl() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  PageControl(const PageControl&) = delete;
  PageControl& operator=(const PageControl&) = delete;

  // Waits for the program's window to be built and to connect.
  bool accept(std::chrono::milliseconds limit) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // Runs `body` as an async function in the page; its result, or {"js_error": ...}.
  Json run(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string line = to_json_text(Json(body)) + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return Json{{"js_error", "program gone"}};
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = inbox_.find('\n'); at != std::string::npos) {
        const std::string answer = inbox_.substr(0, at);
        inbox_.erase(0, at + 1);
        auto value = parse_json(answer);
        return value ? *value : Json{{"js_error", answer}};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
        return Json{{"js_error", "no answer"}};
      char buffer[65536];
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return Json{{"js_error", "program gone"}};
      inbox_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The page's call of a command through the bridge: its answer, or {"rejected": text}.
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return run("try { return await window.__KR__.invoke(" + to_json_text(Json(command)) + ", " +
               to_json_text(args) +
               "); } catch (e) { return {rejected: String(e.message || e)}; }");
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string inbox_;
};

}  // namespace kr::test
