// The stop request of a source's worker thread, and the one way such a thread sleeps:
// a wait that a stop request ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kr {

// Lock: `mutex_` is a leaf lock, held only to set the flag or while a waiter checks it;
// a waiter releases it for the whole of its sleep. So `request()` may be called under
// any other lock (the registry's write lock included) and never waits for a sleeper.
class StopSignal {
 public:
  // Sets the flag and wakes every thread sleeping in `sleep_for`. Later calls do nothing
  // more.
  void request();
  bool requested() const { return stopped_.load(); }
  // Sleeps for `pause`, or less when a stop is requested meanwhile (or already was).
  // true when the stop was requested.
  bool sleep_for(std::chrono::nanoseconds pause) const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
};

}  // namespace kr
