// Waiting for a state rather than for a time. A test waits until what it expects has
// happened; the deadline only ends a genuine hang, so it is long enough for a machine
// busy with builds and other suites.
#pragma once

#include <chrono>
#include <thread>

namespace kr::test {

// How long a test waits for something that must happen.
inline constexpr std::chrono::milliseconds PATIENCE{30'000};

// Polls `done` until it is true (true) or `limit` passed (false).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = PATIENCE,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace kr::test
