// The time of one source's threads: the monotonic clock and the wall clock they read,
// and the one way they sleep, a wait that the source's stop request ends at once. Each
// source owns one; tests give a source a derived clock whose time they move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/clock.hpp"

namespace kr {

// Locks and waits: `request_stop()` sets the flag and runs, on the calling thread, the
// wake-ups that waiters registered with the stop token: the sleeper's notify (which takes
// the condition variable's own leaf lock for a moment) and a WebSocket wait's post to its
// I/O context (net/connect.hpp). None of them waits for a sleeper or takes another lock,
// so `request_stop()` may be called under any lock, the registry's write lock included. A
// sleeper holds `mutex_` only between its check of the flag and its wait, which releases
// it.
class SourceClock {
 public:
  SourceClock() = default;
  virtual ~SourceClock() = default;
  SourceClock(const SourceClock&) = delete;
  SourceClock& operator=(const SourceClock&) = delete;

  virtual SteadyClock::time_point steady_now() const { return SteadyClock::now(); }
  // Milliseconds since 1970-01-01 UTC (now_ms).
  virtual std::int64_t wall_ms() const { return now_ms(); }
  // Sleeps for `pause`, or less when a stop is requested meanwhile (or already was).
  // true when the stop was requested.
  virtual bool sleep_for(std::chrono::nanoseconds pause);
  // Sleeps for the whole of `pause`, stop or not: the waits of calls that keep working on
  // a stopped source (the REST client's spacing and retry).
  virtual void pause_for(std::chrono::nanoseconds pause);

  // Sets the stop flag and ends every sleep and every wait on the stop token at once.
  // Later calls do nothing more.
  void request_stop() { stop_.request_stop(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  // For waits outside this class that the stop request must end (the quote stream's
  // WebSocket reads).
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
};

using SourceClockHandle = std::shared_ptr<SourceClock>;

// The program's clock: the system's clocks and real sleeps.
inline SourceClockHandle real_source_clock() { return std::make_shared<SourceClock>(); }

}  // namespace kr
