/*
 * UniqueFd owns a descriptor: it closes it on destruction or move-assignment, and holds -1 once
 * the descriptor is given up; write_all writes a whole buffer to a file or socket, retrying after
 * interruptions and short writes.
 */
#include "platform/unique_fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kr {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    // The old descriptor is closed before the other's is taken over, so it is never lost open.
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  // Set to -1 even when close fails, so the destructor never closes that number again.
  fd_ = -1;
  return r;
}

int write_all(int fd, std::string_view bytes, FdKind kind) {
  while (!bytes.empty()) {
    const ssize_t n = kind == FdKind::socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                             : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing written for a non-empty buffer: no progress will come of trying again.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace kr
