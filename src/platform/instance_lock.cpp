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
constexpr std::size_t REQUEST_MAX_BYTES = 16;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& dir) {
  const std::string path = (dir / INSTANCE_SOCKET_FILE).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!dir.is_absolute() || path.size() >= sizeof(addr.sun_path)) return std::nullopt;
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
  while (line.size() < REQUEST_MAX_BYTES) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return std::nullopt;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// The socket beside the lock; none when it cannot be made.
UniqueFd listen_beside(const std::filesystem::path& dir) {
  const auto addr = socket_address(dir);
  if (!addr) return {};
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(addr->sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return {};
  }
  return fd;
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
  const auto cache = cache_home_dir();
  return cache.empty() ? std::filesystem::path() : cache / "kestrova-bridge";
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir) {
  if (dir.empty()) return fail("no folder for the instance lock");
  // The cache folder of a new home may not exist yet.
  (void)create_private_dirs(dir.parent_path());
  if (auto r = ensure_own_private_dir(dir); !r) return fail(r.error());
  const auto lock_path = dir / INSTANCE_LOCK_FILE;
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return fail(os_error_text(errno));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(os_error_text(error));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(lock_fd), listen_beside(dir)));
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

std::optional<InstanceClient> InstanceClient::accept(int listen_fd) {
  UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  return InstanceClient(std::move(fd));
}

bool InstanceClient::serve(const std::function<void()>& on_show) {
  char buffer[REQUEST_MAX_BYTES];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, REQUEST_MAX_BYTES - line_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    line_.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line_.find('\n'); end != std::string::npos) {
      if (std::string_view(line_).substr(0, end + 1) == SHOW_REQUEST) {
        on_show();
        (void)write_all(fd_.get(), OK_ANSWER, FdKind::socket);
      }
      return true;
    }
    if (line_.size() >= REQUEST_MAX_BYTES) return true;
  }
}

}  // namespace kr
