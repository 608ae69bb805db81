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

// $XDG_RUNTIME_DIR/kestrova-bridge (made when missing), or the private folder under the
// temporary folder when XDG_RUNTIME_DIR is unset, relative, not a folder, unusable, or
// would make the socket's path too long for a Unix socket name.
std::filesystem::path instance_dir();

// The held lock and the listening socket of the running instance. Both descriptors are
// close-on-exec, so programs we launch (a browser) never inherit the lock.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;

  // Takes the lock and starts listening. nullopt when another process holds the lock;
  // an error when the folder, the lock file or the socket cannot be had.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& dir);

  // Non-blocking listening socket, for the event loop to watch.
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

// Accepts one pending connection on `listen_fd` and serves it: a "show" request runs
// `on_show` and is answered "ok". Anything else is closed unanswered. Never blocks for
// long: a client that sends nothing is dropped after a short wait.
void serve_instance_request(int listen_fd, const std::function<void()>& on_show);

}  // namespace kr
