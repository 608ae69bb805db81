#include "core/source_clock.hpp"

#include <thread>

namespace kr {

bool SourceClock::sleep_for(std::chrono::nanoseconds pause) {
  std::unique_lock lock(mutex_);
  // Nothing but the stop request or the end of the pause ends the wait.
  wake_.wait_for(lock, stop_.get_token(), pause, [] { return false; });
  return stop_.stop_requested();
}

void SourceClock::pause_for(std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace kr
