// The program as a child process in a private world (home, runtime folder, XDG folders,
// its own temporary folder), and a control line to its setup page when it is the peer
// build (peer_program_main.cpp).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kr::test {

// Calls `done` first, so even a zero limit gives one check; after that it checks again every 20 ms
// and gives up only once the limit has passed with `done` still false.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A throwaway tree under `root` for one program run. `home`, `run` and `tmp` are built from
// `root`, so `root` must stay the first member.
struct ProgramWorld {
  TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path run = root / "run";
  std::filesystem::path tmp = root / "tmp";
  std::map<std::string, std::string> env;

  ProgramWorld() {
    for (const auto& d : {home, run, tmp}) {
      std::filesystem::create_directory(d);
      // Each folder is owner-only (0700), which the XDG base directory rules require of
      // XDG_RUNTIME_DIR.
      std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    }
    env = {{"HOME", home.string()},
           {"XDG_RUNTIME_DIR", run.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local/share").string()},
           {"XDG_STATE_HOME", (home / ".local/state").string()},
           {"XDG_CACHE_HOME", (home / ".cache").string()},
           {"TMPDIR", tmp.string()},
           {"PATH", "/usr/bin:/bin"},
           {"NO_AT_BRIDGE", "1"},
           {"KR_BRIDGE_PORT", "0"}};
    // Keeps any inherited sanitizer options and appends detect_leaks=0 after a colon; when none
    // are set the value starts with the colon.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  }
  // Both paths lie under the XDG_DATA_HOME and XDG_STATE_HOME set above, so they follow `home`.
  std::filesystem::path data_dir() const { return home / ".local/share/Kestrova Bridge"; }
  std::filesystem::path key_file() const { return home / ".local/state/kestrova-bridge/secret.key"; }
};

class ProgramProcess {
 public:
  ProgramProcess(const std::string& program, const ProgramWorld& world,
                 std::vector<std::string> args = {}) {
    // Numbers each spawn within the test binary, so every process gets its own stderr file:
    // stderr-1.txt, stderr-2.txt, and so on.
    static int count = 0;
    err_path_ = world.root / ("stderr-" + std::to_string(++count) + ".txt");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : world.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers point into `env_text`, and `argv` into `argv_text`; both vectors must outlive
    // the posix_spawn call below.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, fd 2 goes to the per-process error file (truncated, mode 0600), stdout is
    // discarded, and the working folder is the world's root.
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, world.root.path().c_str());
    // A failed spawn leaves `pid_` at -1, so the destructor kills nothing.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child that `wait` has not already reaped.
  ~ProgramProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Once reaped, the code is cached, because the pid cannot be waited for a second time.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exited_) return code_;
    const bool ended = wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          // A normal exit gives its status; a signal gives 128 plus its number, so SIGKILL (9)
          // gives 137.
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          exited_ = true;
          return true;
        },
        limit);
    return ended ? std::optional<int>(code_) : std::nullopt;
  }
  // A zero limit makes this a single non-blocking check.
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
  std::string err() const { return read_text(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::filesystem::path err_path_;
};

// The test's end of the control line: listens before the program starts (its path goes
// into KR_TEST_CONTROL), then runs script in the program's setup page.
class PageControl {
 public:
  // Binds and listens before the program starts, so the child's connect succeeds at once. The
  // zeroed address keeps a terminating NUL, which is why a path of exactly sun_path's size is
  // refused.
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
    // Takes only one connection, within `limit`; false on a timeout.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // Runs `body` as an async function in the page; its result, or {"js_error": ...}.
  Json run(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The body goes out as a JSON string, so newlines inside it are escaped and it stays a single
    // line. MSG_NOSIGNAL turns a closed peer into a short send instead of a SIGPIPE.
    const std::string line = to_json_text(Json(body)) + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return Json{{"js_error", "program gone"}};
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Bytes from an earlier read may already hold a whole answer, so the inbox is checked before
      // polling.
      if (auto at = inbox_.find('\n'); at != std::string::npos) {
        const std::string answer = inbox_.substr(0, at);
        inbox_.erase(0, at + 1);
        auto value = parse_json(answer);
        // A line that is not JSON is handed back as the error text itself.
        return value ? *value : Json{{"js_error", answer}};
      }
      // The remaining time is worked out again on each round, so several partial reads together
      // stay within `limit`.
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
    // Both the command name and `args` are JSON-encoded into the script. A thrown error comes back
    // as {rejected: message}, which keeps rejections apart from js_error.
    return run("try { return await window.__KR__.invoke(" + to_json_text(Json(command)) + ", " +
               to_json_text(args) + "); } catch (e) { return {rejected: String(e.message || e)}; }");
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  // Bytes read from the program that have not yet been returned as an answer.
  std::string inbox_;
};

}  // namespace kr::test
