#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kr {

namespace {

constexpr std::string_view SHOW_REQUEST = "show\n";
constexpr std::string_view OK_ANSWER = "ok\n";
constexpr int SERVE_WAIT_MS = 500;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& dir) {
  const std::string path = (dir / INSTANCE_SOCKET_FILE).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or the time is up; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Reads one line of at most a few bytes; nullopt on time-out, error or overlong input.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  while (line.size() < 16) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return std::nullopt;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path instance_dir() {
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::filesystem::path base(*runtime);
    const auto dir = base / "kestrova-bridge";
    struct stat st {};
    // The runtime folder serves only when it is an absolute folder in which our own
    // private folder exists or can be made, and the socket's name fits.
    if (base.is_absolute() && ::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        socket_address(dir) && ensure_own_private_dir(dir))
      return dir;
  }
  return private_temp_dir();
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir) {
  if (auto r = ensure_own_private_dir(dir); !r) return fail(r.error());
  const auto lock_path = dir / INSTANCE_LOCK_FILE;
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return fail(os_error_text(errno));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(os_error_text(error));
  }

  const auto addr = socket_address(dir);
  if (!addr) return fail("socket path too long");
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(addr->sun_path);
  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd.valid() ||
      ::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd.get(), 8) != 0) {
    return fail(os_error_text(errno));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(lock_fd), std::move(listen_fd)));
}

bool send_show_request(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  const auto addr = socket_address(dir);
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      write_all(fd.get(), SHOW_REQUEST, FdKind::socket) != 0) {
    return false;
  }
  const auto line = read_line(fd.get(), static_cast<int>(timeout.count()));
  return line && *line == OK_ANSWER;
}

void serve_instance_request(int listen_fd, const std::function<void()>& on_show) {
  UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) return;
  const auto line = read_line(fd.get(), SERVE_WAIT_MS);
  if (line && *line == SHOW_REQUEST) {
    on_show();
    (void)write_all(fd.get(), OK_ANSWER, FdKind::socket);
  }
}

}  // namespace kr
