#include "core/stop_signal.hpp"

namespace kr {

void StopSignal::request() {
  {
    // Set under the mutex, so a waiter between its check and its wait cannot miss it.
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  wake_.notify_all();
}

bool StopSignal::sleep_for(std::chrono::nanoseconds pause) const {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, pause, [this] { return stopped_.load(); });
}

}  // namespace kr
