#include "core/source_clock.hpp"

namespace kr {

bool SourceClock::sleep_for(std::chrono::nanoseconds pause) {
  std::unique_lock lock(mutex_);
  // Nothing but the stop request or the end of the pause ends the wait.
  wake_.wait_for(lock, stop_.get_token(), pause, [] { return false; });
  return stop_.stop_requested();
}

}  // namespace kr
