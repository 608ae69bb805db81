// Wall clock and monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace kr {

// Milliseconds since 1970-01-01 00:00 UTC, rounded down; 0 before 1970.
std::int64_t now_ms();

// The same rule for a given reading of the real-time clock (seconds and nanoseconds
// since the epoch, seconds possibly negative).
std::int64_t ms_from_realtime(std::int64_t seconds, std::int64_t nanoseconds);

using SteadyClock = std::chrono::steady_clock;

}  // namespace kr
