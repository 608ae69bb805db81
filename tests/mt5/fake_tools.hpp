// A scripted ToolCaller for tests of the MT5 source and its quote thread.
#pragma once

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

  Mt5Result<std::string> call_tool_text(std::string_view name, Json arguments) override {
    Handler handler;
    {
      std::lock_guard g(shared_->mutex);
      shared_->calls.push_back({std::string(name), arguments});
      handler = shared_->handler;
    }
    if (!handler) return std::unexpected(Mt5Error::not_running());
    // The tool's value goes back as the terminal sends it: as text.
    auto value = handler(std::string(name), arguments);
    if (!value) return std::unexpected(std::move(value.error()));
    return to_json_text(*value);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kr::test
