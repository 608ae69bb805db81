// Source clocks for tests: one whose time the test moves by hand (the sources' caches,
// timers and pauses), and the real one with its sleeps recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/source_clock.hpp"

namespace kr::test {

// The pauses a clock was asked to sleep, in order; any thread may add or read.
class PauseLog {
 public:
  void add(std::chrono::nanoseconds pause) {
    std::lock_guard g(mutex_);
    pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard g(mutex_);
    return pauses_;
  }
  // Whether a pause of at least `least` was begun.
  bool began(std::chrono::milliseconds least) const {
    std::lock_guard g(mutex_);
    for (auto p : pauses_)
      if (p >= least) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// The wall clock and the monotonic clock, moved together by advance(). A sleep takes no
// real time: it records its pause, runs `on_sleep` (where a test may stop the source),
// and moves both clocks on by the pause, or not at all when the stop was requested (a
// stop ends a sleep at once); it answers whether it was. A pause_for moves them by the
// whole pause, stop or not. The stop request itself is the real one.
class FakeClock final : public SourceClock {
 public:
  std::atomic<std::int64_t> wall{1709622489000};  // 2024-03-05T07:08:09 UTC
  std::atomic<std::int64_t> steady_ms{1'000'000};
  // Set before the clock is shared.
  std::function<void(std::chrono::milliseconds)> on_sleep;

  void advance(std::int64_t ms) {
    wall += ms;
    steady_ms += ms;
  }

  SteadyClock::time_point steady_now() const override {
    return SteadyClock::time_point(std::chrono::milliseconds(steady_ms.load()));
  }
  std::int64_t wall_ms() const override { return wall.load(); }
  bool sleep_for(std::chrono::nanoseconds pause) override {
    const auto ms = begin(pause);
    if (stop_requested()) return true;
    advance(ms.count());
    return false;
  }
  void pause_for(std::chrono::nanoseconds pause) override { advance(begin(pause).count()); }
  // Every pause slept so far, in order.
  std::vector<std::chrono::milliseconds> pauses() const { return log.pauses(); }

  PauseLog log;

 private:
  std::chrono::milliseconds begin(std::chrono::nanoseconds pause) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause);
    log.add(ms);
    if (on_sleep) on_sleep(ms);
    return ms;
  }
};

// The program's clock, each sleep recorded as it begins: a test can wait until a source
// is surely inside a long sleep before it stops it.
class RecordingClock final : public SourceClock {
 public:
  bool sleep_for(std::chrono::nanoseconds pause) override {
    log.add(pause);
    return SourceClock::sleep_for(pause);
  }
  void pause_for(std::chrono::nanoseconds pause) override {
    log.add(pause);
    SourceClock::pause_for(pause);
  }

  PauseLog log;
};

}  // namespace kr::test
