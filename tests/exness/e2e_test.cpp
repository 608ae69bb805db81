// The whole road: the broker simulator, the Exness source and its quote stream thread,
// the chart server and a chart page on it.
#include <gtest/gtest.h>

#include <thread>

#include "broker_sim.hpp"
#include "core/registry.hpp"
#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;

class EndToEnd : public ::testing::Test {
 protected:
  test::BrokerSim sim;
  std::shared_ptr<BridgeState> bridge = test::start_test_server();
  ExnessSourceHandle source;
  std::thread loop;

  void SetUp() override {
    auto o = sim.options();
    o.timings.min_request_gap = 20ms;
    o.timings.idle_poll = 20ms;
    o.timings.backoff_unit = 10ms;
    o.timings.subscribe_gap = 20ms;
    sim.set({{"minGapMs", 20}, {"tickIntervalMs", 20}});
    source = ExnessSource::create("https://api." + std::string(settings::BROKER_API_DOMAIN), "42",
                                  "key-1", test::SIM_SEED, o);
    add_or_replace_source(*bridge, source);
    loop =
        std::thread([s = source, p = page_list_pages(bridge->pages)] { quote_thread_start(s, p); });
  }
  void TearDown() override {
    source->stop();
    loop.join();  // the streamed ticks let it see the flag at once
  }

  // The next quote push for `key`, skipping other messages.
  std::optional<Json> quote_for(test::TestPage& page, const std::string& key) {
    const auto end = SteadyClock::now() + test::PATIENCE;
    while (SteadyClock::now() < end) {
      auto text = page.next(500ms);
      if (!text) continue;
      auto v = parse_json(*text);
      if (v && v->value("ev", "") == "q" && v->value("key", "") == key) return v;
    }
    return std::nullopt;
  }
  Json ask(test::TestPage& page, const Json& request) {
    page.send(to_json_text(request));
    const auto end = SteadyClock::now() + test::PATIENCE;
    while (SteadyClock::now() < end) {
      auto text = page.next(1s);
      if (!text) continue;
      auto v = parse_json(*text);
      if (v && v->contains("ok")) return *v;
    }
    return nullptr;
  }
};

TEST_F(EndToEnd, PageGetsTicksAndResubscribesAndCandles) {
  test::TestPage page(bridge->port);
  auto sub = ask(page, {{"op", "sub"}, {"key", "EXNESS:EURUSD"}, {"id", 1}});
  ASSERT_EQ(sub["ok"], true) << sub;

  auto q = quote_for(page, "EXNESS:EURUSD");
  ASSERT_TRUE(q);
  EXPECT_GT((*q)["bid"].get<double>(), 0);
  EXPECT_GT((*q)["ask"].get<double>(), (*q)["bid"].get<double>());
  EXPECT_EQ(source->status(), "ok");
  ASSERT_EQ(sim.connections().size(), 1u);

  // One more market: the stream reconnects with the whole new list.
  auto sub2 = ask(page, {{"op", "sub"}, {"key", "EXNESS:BTCUSD"}, {"id", 2}});
  ASSERT_EQ(sub2["ok"], true) << sub2;
  ASSERT_TRUE(quote_for(page, "EXNESS:BTCUSD"));
  auto conns = sim.connections();
  ASSERT_EQ(conns.size(), 2u);
  std::vector<std::string> names;
  for (const auto& s : conns[1]["subscribes"])
    for (const auto& n : s["message"]["subscribe"]["instruments"]) names.push_back(n);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"BTCUSD", "EURUSD"}));
  EXPECT_FALSE(conns[0]["open"]);

  // Candles walked back over several windows: the market was closed lately.
  const std::int64_t E = 1709622480000;
  const std::int64_t span = 500LL * 60000;
  sim.set({{"candleEnd", E - 2 * span - 60000 * 7}});
  sim.command({{"cmd", "clear"}});
  auto k = ask(
      page,
      {{"op", "klines"}, {"key", "EXNESS:EURUSD"}, {"tf", 60}, {"n", 500}, {"end", E}, {"id", 3}});
  ASSERT_EQ(k["ok"], true) << k;
  ASSERT_EQ(k["bars"].size(), 500u);
  EXPECT_EQ(k["bars"].back()["t"], E - 2 * span - 60000 * 8);
  std::size_t candle_requests = 0;
  for (const auto& e : sim.log())
    if (e.contains("query")) ++candle_requests;
  EXPECT_EQ(candle_requests, 4u);  // two empty windows, then two pages' worth
}

}  // namespace
}  // namespace kr
