// A private D-Bus session bus for one test: its own dbus-daemon listening in a folder of
// the test's, stopped at the end. Nothing on it but what the test starts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.hpp"

namespace kr::test {

class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    // No service activation: a name nobody owns stays unowned.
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
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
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
  bool ready() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kr::test
