// A scripted ToolCaller for tests of the MT5 source and its quote thread, with clocks
// that the test moves by hand.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mt5/mt5_source.hpp"

namespace kr::test {

struct ToolCall {
  std::string name;
  Json arguments;
};

class FakeTools final : public ToolCaller {
 public:
  using Handler = std::function<Mt5Result<Json>(const std::string&, const Json&)>;
  struct Shared {
    std::mutex mutex;
    std::vector<ToolCall> calls;
    Handler handler;
  };
  explicit FakeTools(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Mt5Result<Json> call_tool(std::string_view name, Json arguments) override {
    Handler handler;
    {
      std::lock_guard g(shared_->mutex);
      shared_->calls.push_back({std::string(name), arguments});
      handler = shared_->handler;
    }
    if (!handler) return std::unexpected(Mt5Error::not_running());
    return handler(std::string(name), arguments);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The wall clock and the monotonic clock, moved together by advance().
struct FakeClocks {
  std::atomic<std::int64_t> wall{1709622489000};  // 2024-03-05T07:08:09 UTC
  std::atomic<std::int64_t> steady_ms{1'000'000};
  void advance(std::int64_t ms) {
    wall += ms;
    steady_ms += ms;
  }
  Mt5Clocks clocks() {
    return {[this] { return SteadyClock::time_point(std::chrono::milliseconds(steady_ms.load())); },
            [this] { return wall.load(); }};
  }
};

}  // namespace kr::test
