// The interface every price source stands behind. Handles are shared among page
// threads, loaders, commands and the source's own worker thread, so every operation
// must be safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/market.hpp"
#include "core/source_clock.hpp"
#include "core/synchronized.hpp"
#include "platform/result.hpp"

namespace kr {

class MarketSource {
 public:
  virtual ~MarketSource() = default;

  // Fixed lower-case id ("mt5", "exness"). Must not block: the registry calls it under
  // its write lock.
  virtual std::string_view id() const = 0;
  // Display name sent to chart pages ("MT5", "Exness").
  virtual std::string_view name() const = 0;
  // A fresh copy of the status text; never waits on the network.
  virtual std::string status() const = 0;
  // The market list, or the error text. May block on the network.
  virtual Result<std::vector<MarketEntry>> symbols() = 0;
  // Bars of `entry` for time frame `tf` (seconds), opening before `end` when given,
  // at most `n` (the source clamps it): the JSON array text of bars_to_json, or the error.
  virtual Result<std::string> history(const MarketEntry& entry, std::uint32_t tf,
                                      std::optional<std::int64_t> end, std::uint64_t n) = 0;
  // The time frames served, in seconds.
  virtual std::vector<std::uint32_t> timeframes() const = 0;
  // Sets the stop flag; returns at once and takes no lock another operation may hold.
  virtual void stop() = 0;
  // Sleeps for `pause`, or less when the source is stopped meanwhile; true when it was
  // stopped. A source without a clock of its own just sleeps.
  virtual bool sleep_unless_stopped(std::chrono::milliseconds pause) const {
    std::this_thread::sleep_for(pause);
    return false;
  }

  // May the key trade: nullopt when there is no answer. Only the MT5 source answers; the
  // market-list loader of an "mt5" source asks the program's current MT5 source (not
  // necessarily its own) once it has counted. May block on the network.
  virtual std::optional<bool> mt5_trade_allowed() { return std::nullopt; }
};

using SourceHandle = std::shared_ptr<MarketSource>;

// The three forms of a source's status text.
inline constexpr std::string_view STATUS_CONNECTING = "connecting";
inline constexpr std::string_view STATUS_OK = "ok";
inline std::string status_error(std::string_view message) {
  return std::string("error: ").append(message);
}

// A source's status text under its own lock, held only to read or replace it.
class StatusText {
 public:
  std::string get() const { return text_.copy(); }
  void set(std::string text) { text_.set(std::move(text)); }
  void set_ok() { set(std::string(STATUS_OK)); }
  void set_error(std::string_view message) { set(status_error(message)); }

 private:
  Synchronized<std::string> text_{std::string(STATUS_CONNECTING)};
};

// What the program's sources have in common besides their markets: the status text and
// the SourceClock on which their threads read the time and sleep, whose stop request is
// the source's stop. `stop()` takes no lock of its own (core/source_clock.hpp), so it is
// safe under the registry's write lock, and it ends every sleep of the source's threads at
// once; the status text's lock is held only to read or replace it.
class ClockedSource : public MarketSource {
 public:
  std::string status() const override { return status_.get(); }
  std::vector<std::uint32_t> timeframes() const override { return default_timeframes(); }
  void stop() override { clock_->request_stop(); }
  // Sleeps for `pause`; a stop request ends the sleep at once. true when stopped.
  bool sleep_unless_stopped(std::chrono::milliseconds pause) const override {
    return clock_->sleep_for(pause);
  }

  bool stopped() const { return clock_->stop_requested(); }
  const SourceClockHandle& clock() const { return clock_; }
  void set_status_ok() { status_.set_ok(); }
  void set_status_error(std::string_view message) { status_.set_error(message); }

 protected:
  explicit ClockedSource(SourceClockHandle clock) : clock_(std::move(clock)) {}

 private:
  const SourceClockHandle clock_;
  StatusText status_;
};

}  // namespace kr
