// A scriptable MarketSource for tests of the registry, the chart server and the
// commands.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/market_source.hpp"

namespace kr::test {

class FakeSource : public MarketSource {
 public:
  FakeSource(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

  std::string_view id() const override { return id_; }
  std::string_view name() const override { return name_; }
  std::string status() const override { return status_.get(); }

  // Counts every call, failed ones too, before taking the lock; the counter is atomic, so tests
  // can read it while calls run.
  Result<std::vector<MarketEntry>> symbols() override {
    ++symbols_calls;
    std::lock_guard g(mutex_);
    // Once set, every call fails with this text until set_symbols_error(nullopt) clears it.
    if (symbols_error) return fail(*symbols_error);
    std::vector<MarketEntry> out;
    // One entry per name, in the order set_symbols gave them, each keyed by market_key(id_, name).
    for (const auto& s : symbol_names) out.push_back({market_key(id_, s), id_, s});
    return out;
  }

  Result<std::string> history(const MarketEntry& entry, std::uint32_t tf,
                              std::optional<std::int64_t> end, std::uint64_t n) override {
    std::lock_guard g(mutex_);
    // Recorded before history_fn runs, so a call is logged even when the script fails it.
    // history_fn runs with mutex_ held, so it must not call symbols, set_symbols or
    // set_symbols_error on this source.
    history_calls.push_back({entry, tf, end, n});
    if (history_fn) return history_fn(entry, tf, end, n);
    // With no script, every request gets an empty bar list.
    return bars_to_json({});
  }

  std::vector<std::uint32_t> timeframes() const override { return default_timeframes(); }
  // Only raises the flag; tests read stopped to see that the owner shut the source down.
  void stop() override { stopped = true; }

  void set_status(std::string text) { status_.set(std::move(text)); }
  void set_symbols(std::vector<std::string> names) {
    std::lock_guard g(mutex_);
    symbol_names = std::move(names);
  }
  void set_symbols_error(std::optional<std::string> error) {
    std::lock_guard g(mutex_);
    symbols_error = std::move(error);
  }

  struct HistoryCall {
    MarketEntry entry;
    std::uint32_t tf;
    std::optional<std::int64_t> end;
    std::uint64_t n;
  };

  std::atomic<bool> stopped{false};
  std::atomic<int> symbols_calls{0};
  std::vector<HistoryCall> history_calls;  // read after the calls, or under no contention
  std::function<Result<std::string>(const MarketEntry&, std::uint32_t, std::optional<std::int64_t>,
                                    std::uint64_t)>
      history_fn;

 private:
  std::string id_;
  std::string name_;
  StatusText status_;
  std::mutex mutex_;
  std::vector<std::string> symbol_names;
  std::optional<std::string> symbols_error;
};

}  // namespace kr::test
