// One running instance per user: an exclusive lock on a file in the user's runtime
// folder, and a Unix socket beside it on which the running instance takes requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace kr {

inline constexpr std::string_view INSTANCE_LOCK_FILE = "instance.lock";
inline constexpr std::string_view INSTANCE_SOCKET_FILE = "instance.sock";

// $XDG_RUNTIME_DIR/kestrova-bridge (made when missing), or, when XDG_RUNTIME_DIR is unset,
// relative, not a folder, unusable, or would make the socket's path too long for a Unix
// socket name, $XDG_CACHE_HOME/kestrova-bridge (default ~/.cache). Never a folder in the
// shared temporary folder, where another user could make it first. Empty without a home.
std::filesystem::path instance_dir();

// The held lock and the listening socket of the running instance. Both descriptors are
// close-on-exec, so programs we launch (a browser) never inherit the lock.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;

  // Takes the lock and starts listening. nullopt when another process holds the lock; an
  // error when the folder or the lock file cannot be had. The lock alone decides who runs:
  // when the socket cannot be made (a path too long for a socket name, a file system
  // without sockets), the holder runs without one and later starts find nobody to ask.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& dir);

  // Non-blocking listening socket, for the event loop to watch; -1 when there is none.
  int listen_fd() const { return listen_fd_.get(); }

 private:
  InstanceLock(UniqueFd lock_fd, UniqueFd listen_fd)
      : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)) {}
  // Declared in this order so that the socket closes before the lock is let go.
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
};

// Asks the running instance to show its window: true when it answered "ok" within
// `timeout`. Creates nothing on disk.
bool send_show_request(const std::filesystem::path& dir, std::chrono::milliseconds timeout);

// How long the running instance keeps a connection whose request has not come whole.
inline constexpr std::chrono::milliseconds INSTANCE_CLIENT_TIME{5000};

// One connection on the instance socket, read without ever waiting: the event loop reads
// what has arrived each time the socket is readable, and once more when the connection's
// time is up, so a slow or silent client never holds the loop.
class InstanceClient {
 public:
  // A pending connection on `listen_fd`; nullopt when there is none.
  static std::optional<InstanceClient> accept(int listen_fd);

  int fd() const { return fd_.get(); }

  // Reads what has arrived. A whole "show" request runs `on_show` and is answered "ok".
  // True when the connection is done with (served, refused, overlong, closed or failed):
  // the caller drops it. False while the request is still coming.
  bool serve(const std::function<void()>& on_show);

 private:
  explicit InstanceClient(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::string line_;
};

}  // namespace kr
