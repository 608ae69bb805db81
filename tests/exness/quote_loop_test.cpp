// The quote stream thread against the broker simulator, with the pages behind a fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "broker_sim.hpp"
#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "support/fake_clock.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;

class FakePages : public QuotePages {
 public:
  std::set<std::string> subscribed_keys() override {
    std::lock_guard g(mutex_);
    return keys_;
  }
  void broadcast_quote(const Quote& q) override {
    std::unique_lock g(mutex_);
    quotes_.push_back(q);
    changed_.notify_all();
    changed_.wait(g, [&] { return !hold_; });
  }
  // Until let_go(), the next push holds the thread that makes it.
  void hold() {
    std::lock_guard g(mutex_);
    hold_ = true;
  }
  void let_go() {
    std::lock_guard g(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void set_keys(std::set<std::string> keys) {
    std::lock_guard g(mutex_);
    keys_ = std::move(keys);
  }
  std::vector<Quote> quotes() {
    std::lock_guard g(mutex_);
    return quotes_;
  }
  // True once `n` quotes have come; false when `timeout` passes without one more. A long
  // burst on a slow machine (a sanitizer's build, a busy one) only takes longer.
  bool wait_quotes(std::size_t n, std::chrono::milliseconds timeout = test::PATIENCE) {
    std::unique_lock g(mutex_);
    while (quotes_.size() < n) {
      const std::size_t had = quotes_.size();
      if (!changed_.wait_for(g, timeout, [&] { return quotes_.size() != had; })) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> keys_;
  std::vector<Quote> quotes_;
  bool hold_ = false;
};

using test::eventually;

class QuoteLoopTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds IDLE = 15ms;  // unlike every back-off (20 ms on)

  test::BrokerSim sim;
  std::shared_ptr<FakePages> pages = std::make_shared<FakePages>();
  ExnessSourceHandle source;
  std::thread loop;

  // `prepare` sees the source before the thread starts.
  void start(std::set<std::string> keys, std::function<void(ExnessTimings&)> tune = {},
             std::function<void(ExnessSource&)> prepare = {},
             SourceClockHandle clock = real_source_clock()) {
    auto o = sim.options();
    o.timings.min_request_gap = 20ms;
    o.timings.idle_poll = IDLE;
    o.timings.backoff_unit = 10ms;
    o.timings.subscribe_gap = 20ms;
    o.timings.ws_read_timeout = 2s;
    o.timings.ws_open_timeout = 3s;
    if (tune) tune(o.timings);
    sim.set({{"minGapMs", 20}});
    pages->set_keys(std::move(keys));
    source = ExnessSource::create("https://api." + std::string(settings::BROKER_API_DOMAIN), "42",
                                  "key-1", test::SIM_SEED, o, std::move(clock));
    if (prepare) prepare(*source);
    loop = std::thread([s = source, p = pages] { exness_quote_loop(s, p); });
  }
  void TearDown() override {
    if (!loop.joinable()) return;
    source->stop();
    // The loop sees the flag at its next tick or read time-out.
    sim.command({{"cmd", "ticks"}});
    loop.join();
  }
  Json connection(std::size_t i) {
    eventually([&] { return sim.connections().size() > i; });
    auto all = sim.connections();
    return all.size() > i ? all[i] : Json();
  }
  std::vector<std::string> subscribed(const Json& c) {
    std::vector<std::string> out;
    for (const auto& s : c["subscribes"])
      if (s["message"].is_object())
        for (const auto& n : s["message"]["subscribe"]["instruments"]) out.push_back(n);
    return out;
  }
  void frames(std::initializer_list<std::string> texts) {
    Json list = Json::array();
    for (const auto& t : texts) list.push_back({{"text", t}});
    sim.command({{"cmd", "frames"}, {"frames", list}});
  }
  bool status_is(const std::string& want) {
    return eventually([&] { return source->status() == want; });
  }
  // Whether the thread, running on `clock`, goes on to begin two more sleeps, idle ones:
  // it went round its loop without connecting.
  bool idles(const test::RecordingClock& clock) {
    const auto seen = clock.log.pauses().size();
    if (!eventually([&] { return clock.log.pauses().size() >= seen + 2; })) return false;
    const auto pauses = clock.log.pauses();
    return std::all_of(pauses.begin() + static_cast<std::ptrdiff_t>(seen), pauses.end(),
                       [](std::chrono::milliseconds p) { return p == IDLE; });
  }
  // The program's own timings, on `clock`.
  void start_with_defaults(std::set<std::string> keys, SourceClockHandle clock) {
    start(
        std::move(keys), [](ExnessTimings& t) { t = ExnessTimings{}; }, {}, std::move(clock));
  }
};

// A clock whose sleeps take no time and whose stop comes as sleep `n` begins.
std::shared_ptr<test::FakeClock> stopping_clock(std::size_t n) {
  auto clock = std::make_shared<test::FakeClock>();
  clock->on_sleep = [n, raw = clock.get()](std::chrono::milliseconds) {
    if (raw->pauses().size() == n) raw->request_stop();
  };
  return clock;
}

// Sleeps that take no time, each held as it begins until the test lets it end: the test
// sees what the thread did before it and the state it sleeps in.
class HeldClock {
 public:
  HeldClock() {
    clock->on_sleep = [gate = gate_, raw = clock.get()](std::chrono::milliseconds) {
      std::unique_lock g(gate->mutex);
      gate->turn.wait(g, raw->stop_token(), [&] { return gate->let_go >= raw->pauses().size(); });
    };
  }
  // Whether sleep `n` (counted from 1) begins.
  bool reaches(std::size_t n) const {
    return eventually([&] { return clock->pauses().size() >= n; });
  }
  // Lets the sleeps up to the n-th end.
  void let_go(std::size_t n) {
    {
      std::lock_guard g(gate_->mutex);
      gate_->let_go = n;
    }
    gate_->turn.notify_all();
  }

  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable_any turn;
    std::size_t let_go = 0;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(QuoteLoopTest, NothingWantedBuildsNothing) {
  auto clock = stopping_clock(3);
  start_with_defaults({"MT5:EURUSD", "exness:EURUSD"}, clock);
  loop.join();
  // Three rounds, each only its idle sleep.
  EXPECT_EQ(clock->pauses(), std::vector<std::chrono::milliseconds>(3, 500ms));
  EXPECT_TRUE(sim.log().empty());
  EXPECT_TRUE(sim.upgrades().empty());
  EXPECT_EQ(source->status(), "connecting");
}

TEST_F(QuoteLoopTest, TicksReachThePages) {
  start({"EXNESS:EURUSD", "MT5:EURUSD"});
  auto c = connection(0);
  ASSERT_TRUE(
      eventually([&] { return subscribed(connection(0)) == std::vector<std::string>{"EURUSD"}; }));
  ASSERT_TRUE(status_is("ok"));
  EXPECT_EQ(c["protocol"], "exness-ws-protocol");
  EXPECT_EQ(c["path"], "/v1/server-events/accounts/42/ws/ticks");
  auto up = sim.upgrades();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["host"], "trade." + std::string(settings::BROKER_API_DOMAIN));
  EXPECT_FALSE(up[0].contains("rejected"));
  EXPECT_EQ(subscribed(connection(0)), std::vector<std::string>{"EURUSD"});
  EXPECT_EQ(connection(0)["subscribes"][0]["text"],
            R"({"id":"ticks-0","subscribe":{"event":"ticks","instruments":["EURUSD"]}})");

  const auto before = now_ms();
  frames({R"({"instrument":"EURUSD","bid":1.1,"ask":1.2,"timestamp":"2024-03-05T07:08:09Z"})",
          R"({"instrument":"EURUSD","bid":0})", "garbage", "[1,2]",
          R"({"instrument":"EURUSD","bid":"1"})", R"({"instrument":"EURUSD","bid":1.3})",
          R"({"instrument":"EURUSD","bid":1.3})"});
  ASSERT_TRUE(pages->wait_quotes(3));
  auto q = pages->quotes();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].key, "EXNESS:EURUSD");
  EXPECT_EQ(q[0].bid, 1.1);
  EXPECT_EQ(q[0].ask, 1.2);
  EXPECT_EQ(q[0].t, 1709622489000);
  EXPECT_EQ(q[1].ask, 1.3);  // no ask: the bid
  EXPECT_GE(q[1].t, before);
  EXPECT_EQ(q[2].bid, 1.3);  // unchanged prices are pushed again
  EXPECT_EQ(sim.upgrades().size(), 1u);
}

// Ticks written back to back, faster than the thread reads them: the pages get the first
// while the broker is still writing, and every one in order.
TEST_F(QuoteLoopTest, ABurstReachesThePagesWhileItIsWritten) {
  constexpr int COUNT = 100'000;
  start({"EXNESS:EURUSD"});
  ASSERT_TRUE(eventually([&] { return !subscribed(connection(0)).empty(); }));
  ASSERT_TRUE(status_is("ok"));
  pages->hold();
  sim.command({{"cmd", "burst"}, {"instrument", "EURUSD"}, {"count", COUNT}});
  ASSERT_TRUE(pages->wait_quotes(1));
  // The thread is held in its first push: the broker has written at least as far as it
  // had then. Ahead of a reader that stands still it gets only as far as the sockets
  // hold, about 5 MB here: half the burst.
  const Json burst = connection(0)["burst"];
  pages->let_go();
  EXPECT_LT(burst["written"].get<int>(), COUNT) << burst;
  ASSERT_TRUE(pages->wait_quotes(COUNT));
  const auto q = pages->quotes();
  ASSERT_EQ(q.size(), std::size_t{COUNT});
  for (std::size_t i = 0; i < q.size(); ++i) ASSERT_EQ(q[i].bid, static_cast<double>(i + 1)) << i;
}

TEST_F(QuoteLoopTest, BatchesOfTwentyEachAfterTheGap) {
  std::set<std::string> keys;
  for (int i = 0; i < 45; ++i) keys.insert("EXNESS:S" + std::to_string(100 + i));
  HeldClock held;
  start_with_defaults(keys, held.clock);
  for (std::size_t k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(held.reaches(k));
    // In the gap before message k: the ones before it have come, and no more.
    ASSERT_TRUE(eventually([&] { return connection(0)["subscribes"].size() >= k; }));
    EXPECT_EQ(connection(0)["subscribes"].size(), k);
    held.let_go(k);
  }
  ASSERT_TRUE(eventually([&] { return connection(0)["subscribes"].size() >= 3; }));
  ASSERT_TRUE(status_is("ok"));
  EXPECT_EQ(held.clock->pauses(), std::vector<std::chrono::milliseconds>(2, 1050ms));
  auto subs = connection(0)["subscribes"];
  ASSERT_EQ(subs.size(), 3u);
  const std::size_t sizes[] = {20, 20, 5};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(subs[k]["message"]["id"], "ticks-" + std::to_string(k));
    EXPECT_EQ(subs[k]["message"]["subscribe"]["instruments"].size(), sizes[k]);
  }
  EXPECT_EQ(subscribed(connection(0)).size(), 45u);
}

TEST_F(QuoteLoopTest, NewSubscriptionReconnectsWithTheWholeList) {
  auto clock = std::make_shared<test::RecordingClock>();
  start({"EXNESS:EURUSD"}, {}, {}, clock);
  ASSERT_TRUE(eventually([&] { return !subscribed(connection(0)).empty(); }));
  pages->set_keys({"EXNESS:EURUSD", "EXNESS:BTCUSD"});
  // Sent together to this connection: the tick is read only if the frame before it, not
  // a tick, left the connection open.
  frames({R"({"id":"x"})", R"({"instrument":"EURUSD","bid":1.5})"});
  ASSERT_TRUE(pages->wait_quotes(1));  // the revealing tick is still delivered
  auto second = connection(1);
  ASSERT_FALSE(second.is_null());
  ASSERT_TRUE(eventually([&] { return subscribed(connection(1)).size() == 2; }));
  auto names = subscribed(connection(1));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"BTCUSD", "EURUSD"}));
  EXPECT_EQ(connection(0)["closed"]["code"], 1005);  // our Close frame, no status
  EXPECT_EQ(sim.log().size(), 1u);                   // the cached client: one access point request

  // Unsubscribing one of two goes on: a tick sent once the first was handled comes over
  // the same connection.
  pages->set_keys({"EXNESS:EURUSD"});
  frames({R"({"instrument":"EURUSD","bid":1.6})"});
  ASSERT_TRUE(pages->wait_quotes(2));
  frames({R"({"instrument":"EURUSD","bid":1.65})"});
  ASSERT_TRUE(pages->wait_quotes(3));
  EXPECT_TRUE(connection(1)["open"]);
  EXPECT_EQ(sim.connections().size(), 2u);
  // Unsubscribing all ends the connection and idles.
  pages->set_keys({});
  frames({R"({"instrument":"EURUSD","bid":1.7})"});
  ASSERT_TRUE(eventually([&] { return !connection(1)["open"].get<bool>(); }));
  EXPECT_TRUE(idles(*clock));
  EXPECT_EQ(sim.upgrades().size(), 2u);
  EXPECT_EQ(sim.connections().size(), 2u);
}

// Six read time-outs in a row end a connection; a text frame, whatever it holds, starts
// the count again.
TEST_F(QuoteLoopTest, SilentStreamEndsAtTheSixthTimeout) {
  // Nothing but this frame breaks the silence: the subscribe message gets no answer, and
  // the first connection gets the frame as its first ping comes.
  sim.set({{"answerSubscribe", false},
           {"pingText", {{"connection", 0}, {"ping", 1}, {"text", "not a tick"}}}});
  HeldClock held;
  start(
      {"EXNESS:EURUSD"},
      [](ExnessTimings& t) {
        t = ExnessTimings{};
        t.ws_read_timeout = 200ms;
      },
      {}, held.clock);
  const std::string silent = "error: luồng giá im quá lâu / stream silent";
  ASSERT_TRUE(held.reaches(1));  // the back-off after the first connection
  EXPECT_EQ(source->status(), silent);
  // A ping after every time-out but the one that ends the connection.
  ASSERT_TRUE(eventually([&] { return !connection(0)["closed"].is_null(); }));
  auto first = connection(0);
  EXPECT_EQ(first["pings"], 1 + 5);
  EXPECT_GE(first["closed"]["at"].get<double>() - first["subscribes"][0]["at"].get<double>(),
            6 * 200.0);
  // The next connection works again and says so; silent throughout, it ends the same way.
  held.let_go(1);
  ASSERT_TRUE(status_is("ok"));
  ASSERT_TRUE(held.reaches(2));
  EXPECT_EQ(source->status(), silent);
  ASSERT_TRUE(eventually([&] { return !connection(1)["closed"].is_null(); }));
  EXPECT_EQ(connection(1)["pings"], 5);
}

// Each failure's status is looked at while the thread is held in the back-off after it.
TEST_F(QuoteLoopTest, ConnectionErrors) {
  struct Case {
    const char* name;
    Json state;
    Json cmd;  // sent once the connection is subscribed
    std::string status;
    std::size_t failures;  // before the status is the one looked for
  };
  const Case cases[] = {
      {"server Close",
       Json::object(),
       {{"cmd", "close"}},
       "error: Exness đóng luồng giá / stream closed",
       1},
      {"server Close, connection held open",
       Json::object(),
       {{"cmd", "closeHold"}},
       "error: Exness đóng luồng giá / stream closed",
       1},
      {"dropped",
       Json::object(),
       {{"cmd", "drop"}},
       "error: mất luồng giá Exness / quote stream lost",
       1},
      {"not UTF-8",
       Json::object(),
       {{"cmd", "frames"}, {"frames", {{{"hex", "7b22c328"}}}}},
       "error: mất luồng giá Exness / quote stream lost",
       1},
      // The open connection is dropped; the next attempt meets the misbehaving server.
      {"no subprotocol",
       {{"wsProtocol", "none"}},
       {{"cmd", "drop"}},
       "error: không mở được luồng giá Exness / cannot open the Exness quote stream",
       2},
      {"four redirects",
       {{"wsRedirects", 4}},
       {{"cmd", "drop"}},
       "error: không mở được luồng giá Exness / cannot open the Exness quote stream",
       2},
  };
  HeldClock held;
  std::size_t slept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set({{"wsProtocol", "echo"}, {"wsRedirects", 0}});
    if (!loop.joinable()) start_with_defaults({"EXNESS:EURUSD"}, held.clock);
    ASSERT_TRUE(eventually([&] {
      auto all = sim.connections();
      return !all.empty() && all.back()["open"].get<bool>() && !subscribed(all.back()).empty();
    }));
    sim.set(c.state);
    sim.command(c.cmd);
    for (std::size_t f = 1; f <= c.failures; ++f) {
      if (f > 1) held.let_go(slept);
      ASSERT_TRUE(held.reaches(++slept));
    }
    EXPECT_EQ(source->status(), c.status);
    sim.set({{"wsProtocol", "echo"}, {"wsRedirects", 0}});
    held.let_go(slept);
    ASSERT_TRUE(status_is("ok"));
  }
}

// A cached client whose handshake request cannot be made: the REST build would have
// refused such a key, so the client is put in place as it stands.
TEST_F(QuoteLoopTest, HandshakeRequestsThatCannotBeMade) {
  const struct {
    const char* name;
    std::string api_key;
    std::string base_url;
    std::string status;
  } cases[] = {
      {"no host", "key-1", "https://", "error: bad ws url"},
      {"line break in the key", "key-1\r\nX-Injected: yes",
       "https://trade." + std::string(settings::BROKER_API_DOMAIN), "error: bad header"},
      {"key past a field's length", std::string(70'000, 'k'),
       "https://trade." + std::string(settings::BROKER_API_DOMAIN), "error: bad header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({"EXNESS:EURUSD"}, {}, [&](ExnessSource& s) {
      auto key = parse_private_key(test::SIM_SEED);
      ASSERT_TRUE(key);
      auto client = std::make_shared<ExnessClient>(c.api_key, std::move(*key), "42", c.base_url,
                                                   std::make_unique<net::HttpAgent>(), s.options());
      client->tls = s.options().network.tls;
      s.set_client(client);
    });
    ASSERT_TRUE(status_is(c.status));
    // The thread lives on and tries again after its back-off.
    EXPECT_TRUE(loop.joinable());
    source->stop();
    loop.join();
    EXPECT_TRUE(sim.upgrades().empty());
  }
}

// With nothing arriving, the time-out probe finds the pages gone and drops the connection
// without a Close frame; the thread then waits for subscriptions without reconnecting.
TEST_F(QuoteLoopTest, TimeoutProbeEndsTheConnectionWhenPagesLeave) {
  auto clock = std::make_shared<test::RecordingClock>();
  start(
      {"EXNESS:EURUSD"}, [](ExnessTimings& t) { t.ws_read_timeout = 100ms; }, {}, clock);
  ASSERT_TRUE(eventually([&] { return !subscribed(connection(0)).empty(); }));
  ASSERT_TRUE(status_is("ok"));
  pages->set_keys({});
  ASSERT_TRUE(eventually([&] { return !connection(0)["open"].get<bool>(); }));
  EXPECT_EQ(connection(0)["closed"]["code"], 1006);
  EXPECT_EQ(source->status(), "ok");
  EXPECT_TRUE(idles(*clock));
  EXPECT_EQ(sim.connections().size(), 1u);
  // A page coming back gets a new connection.
  pages->set_keys({"EXNESS:EURUSD"});
  ASSERT_TRUE(eventually([&] { return !subscribed(connection(1)).empty(); }));
}

TEST_F(QuoteLoopTest, RedirectsOnlyToBrokerHosts) {
  // A host with a valid certificate, but not the broker's: the signed headers must not
  // go there.
  sim.set({{"wsRedirects", 1},
           {"wsRedirectTo", "other.example:" + std::to_string(sim.other_host_port)}});
  HeldClock held;
  start_with_defaults({"EXNESS:EURUSD"}, held.clock);
  ASSERT_TRUE(held.reaches(1));  // the back-off after the failed attempt
  EXPECT_EQ(source->status(),
            "error: không mở được luồng giá Exness / cannot open the Exness quote stream");
  ASSERT_EQ(sim.upgrades().size(), 1u);
  // Redirects within the broker's domain are followed.
  sim.set({{"wsRedirects", 2}, {"wsRedirectTo", nullptr}});
  held.let_go(1);
  ASSERT_TRUE(status_is("ok"));
  const auto ups = sim.upgrades();
  EXPECT_EQ(ups.size(), 1u + 3u);
  for (const auto& u : ups) EXPECT_EQ(u["server"], "main") << u;
}

TEST_F(QuoteLoopTest, BackoffDoublesToSixtySeconds) {
  sim.set({{"wsProtocol", "none"}});
  auto clock = stopping_clock(8);
  start_with_defaults({"EXNESS:EURUSD"}, clock);
  loop.join();
  // Failures in a row sleep 2, 4, 8, 16, 32, 60, 60 ... s before the next attempt.
  EXPECT_EQ(clock->pauses(),
            (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(sim.upgrades().size(), 8u);
  EXPECT_EQ(sim.log().size(), 1u);  // the client was built once
}

TEST_F(QuoteLoopTest, StopEndsTheThreadAtTheNextTick) {
  start({"EXNESS:EURUSD"});
  ASSERT_TRUE(eventually([&] { return !subscribed(connection(0)).empty(); }));
  source->stop();
  frames({R"({"instrument":"EURUSD","bid":1.5})"});
  loop.join();
  EXPECT_TRUE(pages->quotes().empty());
  ASSERT_TRUE(eventually([&] { return !connection(0)["open"].get<bool>(); }));
  EXPECT_EQ(connection(0)["closed"]["code"], 1005);
  EXPECT_EQ(sim.connections().size(), 1u);
}

TEST_F(QuoteLoopTest, StopEndsAnIdleReadAtOnce) {
  // Nothing arrives, and the read time-out is far longer than the wait below: only the
  // stop can end the read in time.
  start({"EXNESS:EURUSD"}, [](ExnessTimings& t) { t.ws_read_timeout = 10min; });
  ASSERT_TRUE(eventually([&] { return !subscribed(connection(0)).empty(); }));
  ASSERT_TRUE(status_is("ok"));
  source->stop();
  auto ended = std::async(std::launch::async, [this] { loop.join(); });
  ASSERT_EQ(ended.wait_for(test::PATIENCE), std::future_status::ready);
  EXPECT_TRUE(pages->quotes().empty());
  ASSERT_TRUE(eventually([&] { return !connection(0)["open"].get<bool>(); }));
  EXPECT_EQ(connection(0)["closed"]["code"], 1005);  // our Close frame
  EXPECT_EQ(sim.connections().size(), 1u);
  EXPECT_EQ(source->status(), "ok");
}

TEST_F(QuoteLoopTest, StopEndsALongBackoffAtOnce) {
  sim.set({{"wsProtocol", "none"}});
  // The first back-off after the failed connection is 60 s: far longer than the wait below.
  start({"EXNESS:EURUSD"}, [](ExnessTimings& t) { t.backoff_unit = 30s; });
  ASSERT_TRUE(
      status_is("error: không mở được luồng giá Exness / cannot open the Exness quote stream"));
  source->stop();
  auto ended = std::async(std::launch::async, [this] { loop.join(); });
  EXPECT_EQ(ended.wait_for(test::PATIENCE), std::future_status::ready);
  EXPECT_EQ(sim.upgrades().size(), 1u);
}

}  // namespace
}  // namespace kr
