// An owned file descriptor, and writing a whole buffer to one.
#pragma once

#include <string_view>

namespace kr {

// Closes its descriptor when dropped (or moved over). -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now: 0, or the -1 that close gave (errno set), for callers to whom a failed
  // close means lost data. Holding none gives 0.
  int close();

 private:
  int fd_ = -1;
};

enum class FdKind { file, socket };

// Writes all of `bytes`, again after an interruption or a short write: 0, or the errno
// of the failure. A socket is written without SIGPIPE (a gone peer is an EPIPE error).
int write_all(int fd, std::string_view bytes, FdKind kind = FdKind::file);

}  // namespace kr
