/*
 * Reads the real-time clock as whole milliseconds since the epoch, rounded down, with any reading
 * before the epoch giving 0.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace kr {

std::int64_t ms_from_realtime(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  // For example, 12 s and 345'678'901 ns give 12'000 + 345 = 12'345 ms.
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ms_from_realtime(static_cast<std::int64_t>(ts.tv_sec),
                          static_cast<std::int64_t>(ts.tv_nsec));
}

}  // namespace kr
