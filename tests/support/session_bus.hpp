// A private D-Bus session bus for one test: its own dbus-daemon listening in a folder of
// its own, with no services to start (a name nobody owns stays unowned), stopped at the
// end. Nothing on it but what the test starts; nothing here reaches the user's session.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr::test {

class SessionBus {
 public:
  // Its socket and files in `dir`, or in a folder of its own.
  explicit SessionBus(std::filesystem::path dir = {}) {
    if (dir.empty()) dir = own_dir_.emplace().path();
    dir_ = dir;
    const auto config = dir / "bus.conf";
    write_text(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" +
                   (dir / "bus").string() +
                   "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The daemon writes its address on fd 3 once it takes connections, holds none of the
      // test's other descriptors (a peer's pipe kept open would never end), and goes with
      // the test process, however that ends.
      ::dup2(fds[1], 3);
      const int null_fd = ::open("/dev/null", O_RDWR);
      const int err_fd = ::open((dir / "bus.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err_fd, 2);
      ::close_range(4, ~0U, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string conf = "--config-file=" + config.string();
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", conf.c_str(), "--print-address=3",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
    if (c != '\n') address_.clear();
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The daemon takes connections at this address; empty when it did not start.
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  std::string errors() const { return read_text(dir_ / "bus.err"); }

  // Runs `argv` on this bus with `env` added; its exit code (nullopt: still running
  // after PATIENCE) and its output.
  struct Run {
    std::optional<int> code;
    std::string out;
  };
  Run run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) const {
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    env.emplace("PATH", "/usr/bin:/bin");
    const auto out = dir_ / ("run-" + std::to_string(++runs_) + ".out");
    ChildProcess child(std::move(argv), env, dir_ / "run.err", ChildProcess::Err::append, {},
                       {.in = {}, .out = out});
    Run result;
    result.code = child.wait(PATIENCE);
    result.out = read_text(out);
    return result;
  }

  // Waits until someone owns `name` on the bus.
  bool wait_for_name(const std::string& name) const {
    return run({"gdbus", "wait", "--session", "--timeout", "60", name}).code == 0;
  }

 private:
  std::optional<TempDir> own_dir_;  // when the test gives no folder
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
  mutable int runs_ = 0;
};

}  // namespace kr::test
