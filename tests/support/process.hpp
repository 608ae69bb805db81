// Child processes for the tests: a program started with an environment of the test's
// choosing and killed at the end if it still runs; and the desktop program in a private
// world of its own (home, runtime folder, XDG folders, temporary and current folder).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr::test {

class ChildProcess {
 public:
  enum class Err { replace, append };  // what happens to the error file's old content

  // Files its standard input comes from and its output goes to; empty: /dev/null.
  struct Streams {
    std::filesystem::path in;
    std::filesystem::path out;
  };

  // argv[0] is a path, or a name looked up in the test's own PATH. Its error stream goes
  // to `err`; it runs in `cwd` (empty: the test's own).
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& err, Err mode = Err::replace,
               const std::filesystem::path& cwd = {}, const Streams& streams = {}) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = streams.in.empty() ? "/dev/null" : streams.in.string();
    const std::string out = streams.out.empty() ? "/dev/null" : streams.out.string();
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(
        &actions, 2, err.c_str(), O_WRONLY | O_CREAT | (mode == Err::append ? O_APPEND : O_TRUNC),
        0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code (128 + the signal for a killed one) once it ended within `limit`;
  // nullopt while it still runs; -1 when it never started.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (exited_) return code_;
    const bool ended = eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          exited_ = true;
          return true;
        },
        limit, std::chrono::milliseconds(20));
    return ended ? std::optional<int>(code_) : std::nullopt;
  }
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// A session bus address whose socket is never made: a session without a bus, for tests
// that keep the per-user key in its file and must never reach the user's own session bus
// (nor start one: without an address GLib may launch a bus for the X display).
inline std::string no_session_bus(const std::filesystem::path& dir) {
  return "unix:path=" + (dir / "no-session-bus").string();
}

// A private world for runs of the program.
struct ProgramWorld {
  TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path run = root / "run";
  std::filesystem::path tmp = root / "tmp";
  std::filesystem::path cwd = root / "cwd";
  std::map<std::string, std::string> env;

  ProgramWorld() {
    for (const auto& d : {home, run, tmp, cwd}) {
      std::filesystem::create_directory(d);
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
           {"DBUS_SESSION_BUS_ADDRESS", no_session_bus(root.path())},
           {"KR_BRIDGE_PORT", "0"}};  // a port the system chooses
    // GTK and fontconfig keep caches until exit that the leak checker counts; none of it
    // is the program's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  }
  std::filesystem::path data_dir() const { return home / ".local/share/Kestrova Bridge"; }
  std::filesystem::path lock_dir() const { return run / "kestrova-bridge"; }
  std::filesystem::path key_file() const {
    return home / ".local/state/kestrova-bridge/secret.key";
  }
};

// The program run in `world`, from its current folder; its error stream goes to a file
// "stderr-N.txt" in the world's root.
class ProgramProcess : public ChildProcess {
 public:
  ProgramProcess(const std::string& program, const ProgramWorld& world,
                 std::vector<std::string> args = {})
      : ProgramProcess(program, world, std::move(args), next_err_path(world)) {}

  std::string err() const { return read_text(err_path_); }

 private:
  ProgramProcess(const std::string& program, const ProgramWorld& world,
                 std::vector<std::string> args, std::filesystem::path err_path)
      : ChildProcess(with_program(program, std::move(args)), world.env, err_path, Err::replace,
                     world.cwd),
        err_path_(std::move(err_path)) {}
  static std::filesystem::path next_err_path(const ProgramWorld& world) {
    static int count = 0;
    return world.root / ("stderr-" + std::to_string(++count) + ".txt");
  }
  static std::vector<std::string> with_program(const std::string& program,
                                               std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }

  std::filesystem::path err_path_;
};

}  // namespace kr::test
