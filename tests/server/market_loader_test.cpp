/*
 * Tests for load_market_list, which asks a registered source for its symbol list and records the
 * count in the server status under the source's id. A failed attempt waits 30 seconds through a
 * sleep function and tries again. The loader ends without a count once the bridge no longer holds
 * that exact source object. Trading is marked allowed only when the server's current MT5 source
 * answers yes. The fixture replaces real sleeps with a recorder and reads results back under the
 * status lock.
 */
#include "server/market_loader.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "server/bridge_state.hpp"
#include "server/server_status.hpp"
#include "support/fake_source.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using test::FakeSource;

// A source that can tell whether its key may trade, as the MT5 source can.
class FakePermission : public FakeSource {
 public:
  explicit FakePermission(std::optional<bool> answer) : FakeSource("mt5", "MT5"), answer_(answer) {}
  // Returns the fixed answer and counts each call, so a test can check that the loader asked
  // exactly once or never.
  std::optional<bool> mt5_trade_allowed() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  std::optional<bool> answer_;
};

// A source whose sleep lasts until it is stopped, as the real sources' sleeps end at
// their stop.
class SleepsUntilStopped : public FakeSource {
 public:
  SleepsUntilStopped() : FakeSource("exness", "Exness") {}
  void stop() override {
    std::lock_guard g(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  // Blocks until stop() is called, whatever duration is asked for; `sleeping_` lets a test wait
  // until the loader has really entered this wait.
  bool sleep_unless_stopped(std::chrono::milliseconds) const override {
    std::unique_lock lock(mutex_);
    sleeping_ = true;
    wake_.wait(lock, [this] { return stop_; });
    return true;
  }
  bool sleeping() const {
    std::lock_guard g(mutex_);
    return sleeping_;
  }

 private:
  // The members are mutable because sleep_unless_stopped and sleeping are const but must lock and
  // set the flag.
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stop_ = false;
  mutable bool sleeping_ = false;
};

class MarketLoader : public ::testing::Test {
 protected:
  MarketLoader() {
    app->bridge = std::make_shared<BridgeState>();
    app->bridge->pages = make_page_list();
  }
  // Reads a copy under the status lock; nullopt means the loader wrote no entry for this id.
  std::optional<MarketInfo> status(const std::string& id) {
    return app->market_status.with_lock([&](MarketStatus& s) -> std::optional<MarketInfo> {
      auto it = s.find(id);
      if (it == s.end()) return std::nullopt;
      return it->second;
    });
  }

  ServerStatusHandle app = std::make_shared<ServerStatus>();
  std::vector<std::chrono::milliseconds> sleeps;
  // Records each wait instead of sleeping, so retries run at once.
  SleepFn record_sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
};

TEST_F(MarketLoader, RetriesEvery30sUntilTheListArrives) {
  auto source = std::make_shared<FakeSource>("exness", "Exness");
  source->set_symbols_error("down");
  add_or_replace_source(*app->bridge, source);
  int attempts = 0;
  load_market_list(source, app, [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    if (++attempts == 3) {
      source->set_symbols_error(std::nullopt);
      source->set_symbols({"A", "B", "C"});
    }
  });
  // Failures on the first three attempts, then success: three 30-second waits and four calls, the
  // last one giving 3 symbols with no trading.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(30))));
  EXPECT_EQ(source->symbols_calls.load(), 4);
  EXPECT_EQ(status("exness"), (MarketInfo{3, false}));
}

TEST_F(MarketLoader, EndsWhenItsSourceIsNotRegistered) {
  auto old_source = std::make_shared<FakeSource>("mt5", "MT5");
  auto new_source = std::make_shared<FakeSource>("mt5", "MT5");
  add_or_replace_source(*app->bridge, new_source);
  // Same id, another object: ends without asking.
  load_market_list(old_source, app, record_sleep);
  // Identity of the object decides registration, not its id, so the stale source is never asked.
  EXPECT_EQ(old_source->symbols_calls.load(), 0);
  EXPECT_FALSE(status("mt5"));

  // Replaced while waiting: ends at the next attempt.
  auto waiting = std::make_shared<FakeSource>("mt5", "MT5");
  waiting->set_symbols_error("down");
  add_or_replace_source(*app->bridge, waiting);
  load_market_list(waiting, app, [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    add_or_replace_source(*app->bridge, new_source);
  });
  // One failed call, then the replacement made during the wait ends the loader before a second
  // call.
  EXPECT_EQ(waiting->symbols_calls.load(), 1);
  EXPECT_FALSE(status("mt5"));
}

TEST_F(MarketLoader, TradePermissionOnlyForADefiniteYesOfTheCurrentMt5Source) {
  const struct {
    const char* id;
    bool has_mt5;
    std::optional<bool> answer;
    bool trade;
  } cases[] = {
      {"mt5", true, true, true},          {"mt5", true, false, false},
      {"mt5", true, std::nullopt, false}, {"mt5", false, true, false},
      {"exness", true, true, false},
  };
  // Trading is allowed only for the id "mt5" with an MT5 source set whose answer is a definite
  // yes; a no, no answer, no MT5 source, or another id all give false.
  for (const auto& c : cases) {
    // The loader's own source answers the trade question exactly when it is an MT5 one.
    auto source = std::string(c.id) == "mt5" ? std::make_shared<FakePermission>(std::nullopt)
                                             : std::make_shared<FakeSource>(c.id, c.id);
    source->set_symbols({"X", "Y"});
    add_or_replace_source(*app->bridge, source);
    auto permission = std::make_shared<FakePermission>(c.answer);
    app->mt5_source.set(c.has_mt5 ? permission : nullptr);
    load_market_list(source, app, record_sleep);
    EXPECT_EQ(status(c.id), (MarketInfo{2, c.trade})) << c.id << " " << c.has_mt5;
    EXPECT_EQ(permission->calls, std::string(c.id) == "mt5" && c.has_mt5 ? 1 : 0);
  }
  // Every list arrives on the first try, so no case ever waits.
  EXPECT_TRUE(sleeps.empty());
}

// A source replaced while its loader waits to retry: the stop ends the wait, and the
// loader ends without a count.
TEST_F(MarketLoader, ReplacingTheSourceEndsTheRetryWait) {
  auto source = std::make_shared<SleepsUntilStopped>();
  source->set_symbols_error("down");
  add_or_replace_source(*app->bridge, source);
  // Without a sleep function the loader waits through the source's own sleep, which here ends only
  // when the source is stopped.
  auto loader = std::async(std::launch::async, [&] { load_market_list(source, app); });
  ASSERT_TRUE(test::eventually([&] { return source->sleeping(); }));
  add_or_replace_source(*app->bridge, std::make_shared<FakeSource>("exness", "Exness"));
  ASSERT_EQ(loader.wait_for(test::PATIENCE), std::future_status::ready);
  EXPECT_FALSE(status("exness").has_value());
}

}  // namespace
}  // namespace kr
