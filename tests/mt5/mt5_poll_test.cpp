/*
 * Drives Mt5Source through single poll passes and through the poll thread's body, with FakeTools
 * answering the tools and FakeClock giving the time. A pass keeps only keys with the exact "MT5:"
 * prefix and fetches the server's time offset with get_time_information on its first pass. It asks
 * get_marketwatch_symbols once per symbol below five symbols, or once in bulk from five, and turns
 * each valid item into a Quote. A quote is sent only when its price differs from the one in
 * LastSent, and the source's status follows the pass's last call. The thread body repeats pass and
 * pause, the pause taken from mt5_poll_pause, until the source is stopped.
 */
#include "mt5/mt5_poll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mt5/fake_tools.hpp"
#include "mt5/mt5_time.hpp"
#include "support/fake_clock.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeTools;

// A null bid, ask or update time leaves that field out, so items can lack any of them.
Json quote_item(const std::string& symbol, Json bid, Json ask,
                Json update = "2024-03-05T07:08:09") {
  Json item = {{"symbol", symbol}};
  if (!bid.is_null()) item["bid"] = std::move(bid);
  if (!ask.is_null()) item["ask"] = std::move(ask);
  if (!update.is_null()) item["update_time"] = std::move(update);
  return item;
}

class Mt5PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FakeTools shares `tools` with the fixture, so the handler set below and the recorded calls
    // stay reachable after the source takes ownership.
    source = std::make_unique<Mt5Source>(std::make_unique<FakeTools>(tools), fake_clock);
    // A terminal 2 h ahead of UTC whose Market Watch the test fills per call.
    tools->handler = [this](const std::string& name, const Json& args) -> Mt5Result<Json> {
      if (name == "get_time_information") {
        // With offset_ok false the offset can't be learned, and a pass then reads server time as
        // UTC.
        if (!offset_ok) return std::unexpected(Mt5Error::not_running());
        return Json{{"trade_server_last_known_time", format_mt5_time(clock.wall + 7'200'000)},
                    {"utc_time", format_mt5_time(clock.wall)}};
      }
      if (name != "get_marketwatch_symbols") return std::unexpected(Mt5Error::other("unexpected"));
      return market_watch(args);
    };
  }
  void pass(const std::set<std::string>& keys) {
    // The fixture's last_sent carries prices from pass to pass, which is what lets the change
    // tests see repeats held back.
    run_mt5_poll_pass(*source, keys, last_sent, [this](const Quote& q) { sent.push_back(q); });
  }
  std::vector<test::ToolCall> calls(std::string_view name) {
    std::vector<test::ToolCall> out;
    for (const auto& c : tools->calls) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<FakeTools::Shared> tools = std::make_shared<FakeTools::Shared>();
  std::shared_ptr<FakeClock> fake_clock = std::make_shared<FakeClock>();
  FakeClock& clock = *fake_clock;
  std::unique_ptr<Mt5Source> source;
  bool offset_ok = true;
  // The default Market Watch answer is an empty list, so a pass sends nothing unless a test
  // replaces it.
  std::function<Mt5Result<Json>(const Json&)> market_watch = [](const Json&) -> Mt5Result<Json> {
    return Json{{"symbols", Json::array()}};
  };
  LastSent last_sent;
  std::vector<Quote> sent;
};

TEST_F(Mt5PollTest, NoMt5KeysAsksNothing) {
  pass({});
  // The prefix match is case-sensitive, so the "mt5:" and "Mt5:" keys are ignored. With no MT5 key
  // the pass makes no call at all, not even for the offset, and the status stays "connecting".
  pass({"EXNESS:EURUSD", "mt5:EURUSD", "Mt5:X"});
  EXPECT_TRUE(tools->calls.empty());
  EXPECT_EQ(source->status(), "connecting");
}

TEST_F(Mt5PollTest, PerSymbolBelowFiveBulkFromFive) {
  // Four MT5 keys give four calls, each with only {"symbol": name} and the prefix stripped; the
  // EXNESS key is ignored. Five keys give one call with empty arguments.
  pass({"MT5:A", "MT5:B", "MT5:C", "MT5:D", "EXNESS:E"});
  auto watch = calls("get_marketwatch_symbols");
  ASSERT_EQ(watch.size(), 4u);
  std::set<std::string> asked;
  for (const auto& c : watch) {
    ASSERT_TRUE(c.arguments.is_object());
    ASSERT_EQ(c.arguments.size(), 1u);
    asked.insert(c.arguments["symbol"].get<std::string>());
  }
  EXPECT_EQ(asked, (std::set<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(calls("get_time_information").size(), 1u);

  tools->calls.clear();
  pass({"MT5:A", "MT5:B", "MT5:C", "MT5:D", "MT5:E"});
  watch = calls("get_marketwatch_symbols");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0].arguments, Json::object());
}

TEST_F(Mt5PollTest, ItemRules) {
  // Nine keys make one bulk call. A zero, negative, string or missing bid drops the item, and so
  // do a non-string symbol, a non-object entry and an unwanted symbol. A missing ask takes the bid
  // (NOASK's ask is 1.25), while an ask of 0 is kept. Integer prices are accepted, a missing or
  // unreadable update time falls back to the clock's wall time, and quotes leave in the answer's
  // order.
  market_watch = [](const Json&) -> Mt5Result<Json> {
    return Json{{"symbols",
                 {
                     quote_item("ZERO", 0, 1),
                     quote_item("NEG", -1, 1),
                     quote_item("STR", "1.1", 1),
                     quote_item("NOBID", nullptr, 1),
                     quote_item("NOASK", 1.25, nullptr),
                     quote_item("ASK0", 1.5, 0),
                     quote_item("OTHER", 1, 1),  // not wanted
                     {{"symbol", 5}, {"bid", 1}},
                     quote_item("INT", 2, 3),
                     quote_item("NOTIME", 4, 5, nullptr),
                     quote_item("BADTIME", 6, 7, "now"),
                     "not an object",
                 }}};
  };
  pass({"MT5:ZERO", "MT5:NEG", "MT5:STR", "MT5:NOBID", "MT5:NOASK", "MT5:ASK0", "MT5:INT",
        "MT5:NOTIME", "MT5:BADTIME"});
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].key, "MT5:NOASK");
  EXPECT_EQ(sent[0].ask, 1.25);
  EXPECT_EQ(sent[1].key, "MT5:ASK0");
  EXPECT_EQ(sent[1].ask, 0.0);
  EXPECT_EQ(sent[2].key, "MT5:INT");
  EXPECT_EQ(sent[2].bid, 2.0);
  EXPECT_EQ(sent[2].t, 1709615289000);  // 07:08:09 server time, 2 h ahead of UTC
  EXPECT_EQ(sent[3].t, clock.wall.load());
  EXPECT_EQ(sent[4].t, clock.wall.load());
}

TEST_F(Mt5PollTest, OnlyChangedPricesAreSent) {
  double bid = 1.1;
  market_watch = [&](const Json& args) -> Mt5Result<Json> {
    return Json{{"symbols", {quote_item(args["symbol"], bid, 2)}}};
  };
  pass({"MT5:EURUSD"});
  pass({"MT5:EURUSD"});
  EXPECT_EQ(sent.size(), 1u);
  bid = 1.2;
  pass({"MT5:EURUSD"});
  // Going back to 1.1 is sent again, because a price is compared only with the last one sent for
  // its key.
  bid = 1.1;
  pass({"MT5:EURUSD"});
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(Mt5PollTest, PerSymbolAnswerWithSeveralSymbols) {
  market_watch = [](const Json&) -> Mt5Result<Json> {
    return Json{{"symbols", {quote_item("A", 1, 2), quote_item("B", 3, 4), quote_item("C", 5, 6)}}};
  };
  pass({"MT5:A", "MT5:B"});
  // Two calls, each answering A, B and C: A and B once each, C is not wanted.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, "MT5:A");
  EXPECT_EQ(sent[1].key, "MT5:B");
}

TEST_F(Mt5PollTest, OneFailingCallOfThree) {
  market_watch = [](const Json& args) -> Mt5Result<Json> {
    const std::string symbol = args["symbol"];
    if (symbol == "B") return std::unexpected(Mt5Error::other("MCP tool call failed: B"));
    return Json{{"symbols", {quote_item(symbol, 1, 2)}}};
  };
  pass({"MT5:A", "MT5:B", "MT5:C"});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, "MT5:A");
  EXPECT_EQ(sent[1].key, "MT5:C");
  EXPECT_EQ(source->status(), "ok");  // the last call of the pass (C) succeeded

  // Keys run in sorted order, so C's failure is the pass's last call; A and B answer with no
  // items. The status therefore reads "error: " followed by C's error text.
  market_watch = [](const Json& args) -> Mt5Result<Json> {
    if (args["symbol"] == "C") return std::unexpected(Mt5Error::other("MCP tool call failed: C"));
    return Json{{"symbols", Json::array()}};
  };
  pass({"MT5:A", "MT5:B", "MT5:C"});
  EXPECT_EQ(source->status(), "error: MCP tool call failed: C");
}

TEST_F(Mt5PollTest, WithoutOffsetQuotesCarryServerTimeAsUtc) {
  offset_ok = false;
  market_watch = [](const Json&) -> Mt5Result<Json> {
    return Json{{"symbols", {quote_item("A", 1, 2)}}};
  };
  pass({"MT5:A"});
  ASSERT_EQ(sent.size(), 1u);
  // 07:08:09 read as UTC gives 1709622489000, 2 h later than the 1709615289000 that a known offset
  // produces.
  EXPECT_EQ(sent[0].t, 1709622489000);
}

TEST_F(Mt5PollTest, BulkFailureSendsNothing) {
  market_watch = [](const Json&) -> Mt5Result<Json> {
    return std::unexpected(Mt5Error::key_rejected());
  };
  pass({"MT5:A", "MT5:B", "MT5:C", "MT5:D", "MT5:E"});
  // A failed bulk call sends nothing and sets the status to "error: " followed by the error's
  // text.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(source->status(), "error: MT5 từ chối khoá / MT5 rejected the key");
}

// Only the exact upper-case "MT5:" is stripped, and the rest may be empty; any other text gives
// nullopt.
TEST(StripMt5Prefix, OnlyTheUpperCasePrefix) {
  EXPECT_EQ(strip_mt5_prefix("MT5:EURUSD"), "EURUSD");
  EXPECT_EQ(strip_mt5_prefix("MT5:"), "");
  EXPECT_EQ(strip_mt5_prefix("mt5:EURUSD"), std::nullopt);
  EXPECT_EQ(strip_mt5_prefix("EXNESS:EURUSD"), std::nullopt);
  EXPECT_EQ(strip_mt5_prefix("MT5"), std::nullopt);
}

// The pause is 1000 ms minus the pass's duration, never below 200 ms: 300 ms gives 700 ms, while
// 900 ms and 20 s both give the 200 ms floor.
TEST(Mt5PollPause, SecondCadenceWithAFloor) {
  EXPECT_EQ(mt5_poll_pause(0ms), 1000ms);
  EXPECT_EQ(mt5_poll_pause(300ms), 700ms);
  EXPECT_EQ(mt5_poll_pause(800ms), 200ms);
  EXPECT_EQ(mt5_poll_pause(900ms), 200ms);
  EXPECT_EQ(mt5_poll_pause(1000ms), 200ms);
  EXPECT_EQ(mt5_poll_pause(20s), 200ms);
}

// The pages a poll thread sees: the keys it is given, each call counted.
class CountingPages final : public QuotePages {
 public:
  explicit CountingPages(std::set<std::string> keys) : keys_(std::move(keys)) {}
  // Counts every read of the keys; the thread body reads them once per pass, so this counts
  // passes.
  std::set<std::string> subscribed_keys() override {
    ++passes;
    return keys_;
  }
  void broadcast_quote(const Quote&) override {}
  // Atomic because the real-clock test reads it from the test thread while the poll thread writes
  // it.
  std::atomic<int> passes{0};

 private:
  const std::set<std::string> keys_;
};

TEST_F(Mt5PollTest, ThreadBodyPausesAndStopsAfterThePause) {
  market_watch = [this](const Json&) -> Mt5Result<Json> {
    // Each pass makes one per-symbol call, so it takes 300 ms of fake time and leaves a 700 ms
    // pause.
    clock.advance(300);  // each call takes 300 ms
    return Json{{"symbols", Json::array()}};
  };
  CountingPages pages({"MT5:A"});
  clock.on_sleep = [&](std::chrono::milliseconds) {
    // Stopping inside the third pause ends the loop after that pause and before a fourth pass,
    // hence three passes and three pauses.
    if (clock.pauses().size() == 3) source->stop();  // stop during the third pause
  };
  poll_mt5_quotes(*source, pages);
  EXPECT_EQ(pages.passes, 3);
  // The first pass also fetches the offset (no time passes on that call): 300 ms, then
  // 300 ms again: 700 ms pauses.
  const auto pauses = clock.pauses();
  ASSERT_EQ(pauses.size(), 3u);
  for (auto p : pauses) EXPECT_EQ(p, 700ms);
}

TEST_F(Mt5PollTest, StoppedSourceEndsAtOnce) {
  // Stopped before the body starts, so the body neither reads the keys nor pauses.
  source->stop();
  CountingPages pages({});
  poll_mt5_quotes(*source, pages);
  EXPECT_EQ(pages.passes, 0);
  EXPECT_TRUE(clock.pauses().empty());
}

// The program's own clock: only the stop request can end these sleeps in time.
class Mt5PollRealClockTest : public Mt5PollTest {
 protected:
  void SetUp() override {
    Mt5PollTest::SetUp();
    // Replaces the fixture's source with one on the real clock, still sharing `tools`, so sleeps
    // take real time.
    source = std::make_unique<Mt5Source>(std::make_unique<FakeTools>(tools), real_source_clock());
  }
};

TEST_F(Mt5PollRealClockTest, StopEndsALongSleepAtOnce) {
  // Far longer than the wait below: only the stop request can end it in time.
  auto slept = std::async(std::launch::async, [this] { return source->sleep_unless_stopped(60s); });
  source->stop();
  ASSERT_EQ(slept.wait_for(test::PATIENCE), std::future_status::ready);
  // true reports that the sleep ended because of the stop request.
  EXPECT_TRUE(slept.get());
  // Once stopped, every later sleep ends at once too.
  EXPECT_TRUE(source->sleep_unless_stopped(60s));
}

TEST_F(Mt5PollRealClockTest, ThreadBodyStopsDuringItsOwnPause) {
  market_watch = [](const Json&) -> Mt5Result<Json> { return Json{{"symbols", Json::array()}}; };
  CountingPages pages({"MT5:A"});
  auto ended = std::async(std::launch::async, [&] { poll_mt5_quotes(*source, pages); });
  // Waits for one pass, so the stop lands while the thread is pausing or in a later pass; either
  // way the thread must end within PATIENCE.
  ASSERT_TRUE(test::eventually([&] { return pages.passes.load() >= 1; }));
  source->stop();
  ASSERT_EQ(ended.wait_for(test::PATIENCE), std::future_status::ready);
}

}  // namespace
}  // namespace kr
