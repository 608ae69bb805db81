// A private X server for one test process: Xvfb on a free display number, stopped at
// the end. Like a desktop's, its screen has a tray unless told otherwise: the test owns
// the XEmbed tray selection, which is what the program looks for when the session bus
// has no StatusNotifierItem watcher (an autolaunched bus has none).
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace kr::test {

class Xvfb {
 public:
  enum class Tray { xembed, none };

  explicit Xvfb(Tray tray = Tray::xembed) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Keep the test runner's output pipes free: the server must not hold them open.
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::setpgid(0, 0);
      // The server goes with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it takes connections; a busy machine may
    // need a while for that, and a server that fails closes the pipe at once.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char c = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty() || c != '\n') {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    if (tray == Tray::xembed) own_tray_selection();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (tray_ != nullptr) XCloseDisplay(tray_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  // A tray that never embeds anything: owning the selection is all a tray's presence is.
  void own_tray_selection() {
    tray_ = XOpenDisplay(display_.c_str());
    if (tray_ == nullptr) throw std::runtime_error("cannot open the test display");
    const Window window = XCreateSimpleWindow(tray_, DefaultRootWindow(tray_), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(tray_));
    XSetSelectionOwner(tray_, XInternAtom(tray_, selection.c_str(), False), window, CurrentTime);
    XSync(tray_, False);
  }

  pid_t pid_ = -1;
  std::string display_;
  Display* tray_ = nullptr;
};

}  // namespace kr::test
