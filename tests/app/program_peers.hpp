// The program's peers for tests of the commands and the restore: the simulated MT5
// terminal and the broker simulator, and the source factory that points the program's
// clients at them (the MT5 address the pasted text names goes to the terminal's port; the
// broker's names resolve to loopback and its test authority is the one trusted).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/desktop_shell.hpp"
#include "exness/broker_sim.hpp"
#include "mt5/node_terminal.hpp"

namespace kr::test {

inline constexpr const char* MT5_KEY = "mcp-key-0123456789abcdef";

// What the user copies from the terminal's MCP tab.
inline std::string mt5_pasted_text(const std::string& key = MT5_KEY) {
  return "{\n  \"mcpServers\": {\n    \"metatrader5\": {\n      \"url\": "
         "\"http://127.0.0.1:22346/mcp\",\n      \"headers\": { \"Authorization\": \"Bearer " +
         key + "\" }\n    }\n  }\n}\n";
}

// Clients for the simulators. Waits shortened where the simulator allows it.
inline SourceFactory peer_source_factory(std::uint16_t terminal_port, const BrokerSim& broker) {
  const ExnessOptions options = [&] {
    auto o = broker.options();
    o.timings.min_request_gap = std::chrono::milliseconds(20);
    o.timings.idle_poll = std::chrono::milliseconds(50);
    o.timings.subscribe_gap = std::chrono::milliseconds(20);
    o.timings.backoff_unit = std::chrono::milliseconds(20);
    return o;
  }();
  return {
      .mt5_client =
          [terminal_port](std::string url, std::string key) {
            // Only the port changes: the terminal listens where the test put it.
            const std::string from = ":22346/";
            if (auto at = url.find(from); at != std::string::npos)
              url.replace(at, from.size(), ":" + std::to_string(terminal_port) + "/");
            return Mt5Client::create(std::move(url), std::move(key));
          },
      .exness_options = [options] { return options; },
  };
}

struct Peers {
  NodeTerminal terminal{{"--key", MT5_KEY, "--mode", "sse", "--trade", "true"}};
  BrokerSim broker;
  Peers() { broker.set({{"minGapMs", 10}}); }
  SourceFactory factory() const { return peer_source_factory(terminal.port(), broker); }
};

// A desktop shell without a display: what the commands asked of it, and a queue of the
// tasks posted to the "main thread", which the test's own thread runs.
class FakeShell final : public DesktopShell {
 public:
  Result<void> build(ShellLaunch) override { return {}; }
  void run() override {}
  void show_message(std::string_view) override {}
  void open(std::string_view address) override { opened.emplace_back(address); }
  void open_chart() override { ++charts; }
  void rebuild_tray_menu() override { ++menus; }
  [[noreturn]] void quit() override { quit_process(); }
  // With `poster_waits`, returns only once the main thread has run the task and dropped
  // it: whatever the poster still holds is then released after the main thread's part.
  void post_to_main(std::function<void()> task) override {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    const std::size_t mine = posted_++;
    wake_.notify_all();
    if (poster_waits) wake_.wait(lock, [&] { return done_ > mine; });
  }

  // Runs posted tasks until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, end, [&] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      task = nullptr;
      std::lock_guard g(mutex_);
      ++done_;
      wake_.notify_all();
    }
    return true;
  }

  std::vector<std::string> opened;
  int charts = 0;
  int menus = 0;
  std::atomic<bool> poster_waits{false};

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t posted_ = 0;
  std::size_t done_ = 0;
};

}  // namespace kr::test
