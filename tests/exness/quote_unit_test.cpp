/*
 * Tests the quote-stream helpers without a network: prefix stripping, reading one stream frame as
 * a tick, the subscribe frame, the stream URL, and handing ticks to the pages. TablePages stands
 * in for the pages, so dispatch_tick and dispatch_ticks are judged by what they push and return.
 * The dispatch tests share one source and one pages object across cases, clearing the recorded
 * quotes before each call. They stop the source last, because after the stop every dispatch is
 * refused.
 */
#include <gtest/gtest.h>

#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "platform/clock.hpp"

namespace kr {
namespace {

class TablePages : public QuotePages {
 public:
  // Read on every dispatch call; the tests overwrite it between cases to change what the pages
  // subscribe to.
  std::set<std::string> keys;
  std::vector<Quote> quotes;
  std::set<std::string> subscribed_keys() override { return keys; }
  void broadcast_quote(const Quote& q) override { quotes.push_back(q); }
};

TEST(QuoteStream, StripPrefix) {
  // Only the exact upper-case prefix with its colon is stripped, and the rest may be empty; a
  // lower-case prefix, another prefix or a missing colon gives nullopt.
  EXPECT_EQ(strip_exness_prefix("EXNESS:EURUSD"), "EURUSD");
  EXPECT_EQ(strip_exness_prefix("EXNESS:"), "");
  EXPECT_EQ(strip_exness_prefix("exness:EURUSD"), std::nullopt);
  EXPECT_EQ(strip_exness_prefix("MT5:EURUSD"), std::nullopt);
  EXPECT_EQ(strip_exness_prefix("EXNESS"), std::nullopt);
}

TEST(QuoteStream, ReadTick) {
  // t0 is the millisecond time that the first frame's Z-suffixed timestamp string reads as; every
  // other case is stamped with the local clock.
  const std::int64_t t0 = 1709622489000;
  struct Case {
    const char* frame;
    bool tick;
    double bid = 0, ask = 0;
    bool stamped = false;  // time from the frame (t0), else about now
  };
  // Bid must be a positive JSON number. Ask falls back to bid when missing, null or a string, but
  // a negative ask is kept. Instrument must be a non-empty string without a slash, and 33
  // characters is too long. A numeric timestamp, or one without Z, falls back to now. Arrays,
  // status replies and non-JSON give no tick.
  const Case cases[] = {
      {R"({"instrument":"EURUSD","bid":1.1,"ask":1.2,"timestamp":"2024-03-05T07:08:09Z"})", true,
       1.1, 1.2, true},
      {R"({"instrument":"EURUSD","bid":2})", true, 2, 2},
      {R"({"instrument":"EURUSD","bid":2,"ask":null})", true, 2, 2},
      {R"({"instrument":"EURUSD","bid":2,"ask":"3"})", true, 2, 2},
      {R"({"instrument":"EURUSD","bid":2,"ask":-1})", true, 2, -1},
      {R"({"instrument":"EURUSD","bid":2,"timestamp":1709622489000})", true, 2, 2},
      {R"({"instrument":"EURUSD","bid":2,"timestamp":"2024-03-05T07:08:09"})", true, 2, 2},
      {R"({"instrument":"EURUSD","bid":0})", false},
      {R"({"instrument":"EURUSD","bid":-1})", false},
      {R"({"instrument":"EURUSD","bid":"1.1"})", false},
      {R"({"instrument":"","bid":1})", false},
      {R"({"instrument":"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456","bid":1})", false},
      {R"({"instrument":"EUR/USD","bid":1})", false},
      {R"({"instrument":5,"bid":1})", false},
      {R"({"bid":1})", false},
      {R"([{"instrument":"EURUSD","bid":1}])", false},
      {R"({"id":"ticks-0","status":"ok"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Reading the clock before the call brackets a clock-stamped tick between two now_ms values.
    const auto before = now_ms();
    auto tick = read_tick(c.frame);
    ASSERT_EQ(tick.has_value(), c.tick) << c.frame;
    if (!tick) continue;
    EXPECT_EQ(tick->instrument, "EURUSD");
    EXPECT_EQ(tick->bid, c.bid) << c.frame;
    EXPECT_EQ(tick->ask, c.ask) << c.frame;
    if (c.stamped) {
      EXPECT_EQ(tick->time, t0);
    } else {
      EXPECT_GE(tick->time, before) << c.frame;
      EXPECT_LE(tick->time, now_ms()) << c.frame;
    }
  }
}

TEST(QuoteStream, DeeplyNestedFrameIsNoTick) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Nesting 100,000 arrays deep in an unused field still gives no tick, though instrument and bid
  // are valid.
  EXPECT_FALSE(read_tick(R"({"instrument":"EURUSD","bid":2,"x":)" + deep + "}"));
}

TEST(QuoteStream, SubscribeMessage) {
  const std::vector<std::string> names = {"EURUSD", "XAUUSD#"};
  // The number fills the id as ticks-N; instruments keep their given order, and an empty list
  // still makes a complete frame.
  EXPECT_EQ(subscribe_message(2, names),
            R"({"id":"ticks-2","subscribe":{"event":"ticks","instruments":["EURUSD","XAUUSD#"]}})");
  EXPECT_EQ(subscribe_message(0, {}),
            R"({"id":"ticks-0","subscribe":{"event":"ticks","instruments":[]}})");
}

TEST(QuoteStream, Url) {
  auto key = parse_private_key(std::string(64, '1'));
  ASSERT_TRUE(key);
  ExnessClient client("k", std::move(*key), "42", "https://https://trade.exness.com/base", nullptr,
                      {});
  // With the scheme written twice, the URL keeps only host and path, swaps in wss and appends the
  // account's tick path.
  EXPECT_EQ(quote_stream_url(client),
            "wss://trade.exness.com/base/v1/server-events/accounts/42/ws/ticks");
}

TEST(QuoteStream, DispatchTick) {
  auto source = ExnessSource::create("https://api.exness.com", "1", "k", "x");
  auto pages = std::make_shared<TablePages>();
  QuoteSession session{source, pages, {"EURUSD", "BTCUSD"}};
  struct Case {
    std::set<std::string> keys;
    bool want;
  };
  // True when at least one key carries the exact prefix and every such key's symbol is among the
  // session's instruments; other prefixes are ignored. ETHUSD is not covered, so its case gives
  // false, and the session's order of names changes nothing.
  const Case cases[] = {
      {{"EXNESS:EURUSD"}, true},
      {{"EXNESS:EURUSD", "EXNESS:BTCUSD", "MT5:XAUUSD", "exness:ETHUSD"}, true},
      {{"EXNESS:EURUSD", "EXNESS:ETHUSD"}, false},
      {{"MT5:EURUSD"}, false},
      {{}, false},
  };
  QuoteSession sorted_session{source, pages, {"BTCUSD", "EURUSD"}};
  for (const auto& c : cases) {
    pages->keys = c.keys;
    pages->quotes.clear();
    EXPECT_EQ(dispatch_tick(sorted_session, {"EURUSD", 1.5, 1.6, 7}), c.want);
    pages->quotes.clear();
    EXPECT_EQ(dispatch_tick(session, {"EURUSD", 1.5, 1.6, 7}), c.want);
    // The quote goes out before the test, so the tick that shows a change still arrives.
    ASSERT_EQ(pages->quotes.size(), 1u);
    EXPECT_EQ(pages->quotes[0].key, "EXNESS:EURUSD");
    EXPECT_EQ(pages->quotes[0].bid, 1.5);
    EXPECT_EQ(pages->quotes[0].ask, 1.6);
    EXPECT_EQ(pages->quotes[0].t, 7);
  }
  // The probe of a read time-out is not broadcast.
  pages->keys = {"EXNESS:EURUSD"};
  pages->quotes.clear();
  EXPECT_TRUE(dispatch_tick(session, {"", 0, 0, 1}));
  EXPECT_TRUE(pages->quotes.empty());
  // A stopped source broadcasts nothing.
  source->stop();
  EXPECT_FALSE(dispatch_tick(session, {"EURUSD", 1, 1, 1}));
  EXPECT_TRUE(pages->quotes.empty());
}

TEST(QuoteStream, DispatchTicksHandsABurstOverTogether) {
  auto source = ExnessSource::create("https://api.exness.com", "1", "k", "x");
  auto pages = std::make_shared<TablePages>();
  QuoteSession session{source, pages, {"BTCUSD", "EURUSD"}};
  const struct {
    std::set<std::string> keys;
    bool want;
  } cases[] = {
      {{"EXNESS:EURUSD", "EXNESS:BTCUSD"}, true},
      {{"EXNESS:EURUSD", "EXNESS:ETHUSD"}, false},  // needs a new connection
      {{}, false},
  };
  for (const auto& c : cases) {
    pages->keys = c.keys;
    pages->quotes.clear();
    // The empty-instrument tick is the time-out probe, so three ticks give two quotes.
    std::vector<ExnessTick> ticks{{"EURUSD", 1.5, 1.6, 7}, {"", 0, 0, 8}, {"BTCUSD", 9, 10, 9}};
    EXPECT_EQ(dispatch_ticks(session, ticks), c.want);
    // The burst is consumed, leaving the vector empty.
    EXPECT_TRUE(ticks.empty());
    // Every tick of the burst is pushed, in order, before the subscriptions are looked at.
    ASSERT_EQ(pages->quotes.size(), 2u);
    EXPECT_EQ(pages->quotes[0].key, "EXNESS:EURUSD");
    EXPECT_EQ(pages->quotes[0].t, 7);
    EXPECT_EQ(pages->quotes[1].key, "EXNESS:BTCUSD");
    EXPECT_EQ(pages->quotes[1].ask, 10);
  }
  source->stop();
  pages->keys = {"EXNESS:EURUSD"};
  pages->quotes.clear();
  std::vector<ExnessTick> ticks{{"EURUSD", 1, 1, 1}};
  EXPECT_FALSE(dispatch_ticks(session, ticks));
  EXPECT_TRUE(pages->quotes.empty());
}

}  // namespace
}  // namespace kr
