/*
 * Checks Mt5Source against a scripted tool layer and a settable clock. It covers the symbol list
 * and its cache, the server-offset reading and its cache, history windows and their one-time
 * widening, filtering by an end time, and folding the open bar from one-minute bars. Each fixture
 * test installs a handler on the shared FakeTools record, calls the source, then checks the
 * recorded tool calls, the result and status(). SetUp can be called again to get a fresh source
 * with empty caches. It does not clear the shared call log. The free helpers parse_history_bars,
 * read_chart_history and fold_m1_bars are tested directly at the end.
 */
#include "mt5/mt5_source.hpp"

#include <gtest/gtest.h>

#include "mt5/fake_tools.hpp"
#include "mt5/mt5_time.hpp"
#include "support/bars_value.hpp"
#include "support/fake_clock.hpp"

namespace kr {
namespace {

using test::FakeClock;
using test::FakeTools;

// All times in these tests are milliseconds since the epoch, so a frame of 3600 seconds spans one
// HOUR.
constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t MINUTE = 60'000;
constexpr std::int64_t DAY = 24 * HOUR;
// The market key is "MT5:" plus the terminal symbol, under source id "mt5".
const MarketEntry EURUSD{"MT5:EURUSD", "mt5", "EURUSD"};

// Server time is written as utc plus diff, and the source reads its offset as the gap between the
// two texts. format_mt5_time keeps whole seconds only, so the milliseconds of a diff are lost.
Json time_info(std::int64_t utc, std::int64_t diff) {
  return {{"trade_server_last_known_time", format_mt5_time(utc + diff)},
          {"utc_time", format_mt5_time(utc)}};
}

// One chart bar as the terminal sends it; "time" is server time, not UTC.
Json history_item(std::int64_t server_ms, double o, double h, double l, double c, Json volume) {
  return {{"time", format_mt5_time(server_ms)}, {"open", o}, {"high", h}, {"low", l}, {"close", c},
          {"tick_volume", std::move(volume)}};
}

// `count` bars of `step` ms ending with the one that opens at `last_open` (server time).
Json history_answer(std::int64_t last_open, std::int64_t step, int count,
                    std::optional<std::string> avail = std::nullopt) {
  // Counting i down from count-1 emits the oldest bar first. For example last_open=10h, step=1h,
  // count=3 gives bars at 8h, 9h and 10h, each with OHLC 1/2/0.5/1.5 and volume 10.
  Json items = Json::array();
  for (int i = count - 1; i >= 0; --i) {
    items.push_back(history_item(last_open - i * step, 1, 2, 0.5, 1.5, 10));
  }
  Json out = {{"history", items}};
  // The key is left out when no value is given, so tests can reach the source's "no
  // data_available_from" branch.
  if (avail) out["data_available_from"] = *avail;
  return out;
}

class Mt5SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own pointer to the shared record, so it can still swap the handler and
    // read the call log after the source takes ownership of its FakeTools.
    source = std::make_unique<Mt5Source>(std::make_unique<FakeTools>(tools), fake_clock);
  }
  // The new handler takes effect at once and serves every later tool call, including those from an
  // already-built source.
  void handle(FakeTools::Handler h) { tools->handler = std::move(h); }
  // Keeps only the calls to one tool, in the order they were made.
  std::vector<test::ToolCall> calls(std::string_view name) {
    std::vector<test::ToolCall> out;
    for (const auto& c : tools->calls) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  // A terminal at the given offset whose history handler the test gives.
  void terminal(std::int64_t diff, std::function<Mt5Result<Json>(const Json&)> history) {
    // The time answer reads clock.wall at call time, so the measured offset stays diff even after
    // clock.advance.
    handle([this, diff, history](const std::string& name, const Json& args) -> Mt5Result<Json> {
      if (name == "get_time_information") return time_info(clock.wall.load(), diff);
      if (name == "get_chart_history") return history(args);
      // Any other tool gets an error, so a stray call would fail the request instead of passing
      // silently.
      return std::unexpected(Mt5Error::other("unexpected tool " + name));
    });
  }

  std::shared_ptr<FakeTools::Shared> tools = std::make_shared<FakeTools::Shared>();
  // The source and the test share this clock; advancing it moves the source's cache ages.
  std::shared_ptr<FakeClock> fake_clock = std::make_shared<FakeClock>();
  // A plain reference, so tests can write clock.wall and clock.advance without going through the
  // pointer.
  FakeClock& clock = *fake_clock;
  std::unique_ptr<Mt5Source> source;
};

// The fixed facts need no terminal: status starts as "connecting", a second stop() is harmless,
// and no tool is called.
TEST_F(Mt5SourceTest, FixedFacts) {
  EXPECT_EQ(source->id(), "mt5");
  EXPECT_EQ(source->name(), "MT5");
  EXPECT_EQ(source->status(), "connecting");
  EXPECT_EQ(source->timeframes(),
            (std::vector<std::uint32_t>{60, 300, 900, 1800, 3600, 14400, 86400}));
  EXPECT_FALSE(source->stopped());
  source->stop();
  source->stop();
  EXPECT_TRUE(source->stopped());
  EXPECT_TRUE(tools->calls.empty());
}

TEST_F(Mt5SourceTest, SymbolsMapsAndCaches) {
  Json items = Json::array();
  for (int i = 0; i < 98; ++i)
    items.push_back({{"symbol", "SYM" + std::to_string(i)}, {"bid", 1.0}});
  // After the two inserts the answer holds 100 items. The slash name and the numeric symbol are
  // both dropped, leaving the 98 good ones.
  items.insert(items.begin() + 10, Json{{"symbol", "EUR/USD"}});
  items.insert(items.begin() + 20, Json{{"symbol", 42}});
  int n = 0;
  handle([&](const std::string& name, const Json& args) -> Mt5Result<Json> {
    EXPECT_EQ(name, "get_marketwatch_symbols");
    EXPECT_EQ(args, Json::object());
    // Only the first call succeeds, so any later refresh is a failure the test can observe.
    if (++n == 1) return Json{{"symbols", items}};
    return std::unexpected(Mt5Error::not_running());
  });
  auto first = source->symbols();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 98u);
  EXPECT_EQ((*first)[0], (MarketEntry{"MT5:SYM0", "mt5", "SYM0"}));
  EXPECT_EQ(source->status(), "ok");

  // Clearing the returned vector leaves the cache intact, as the next call still yields 98
  // entries.
  first->clear();  // the caller's copy is its own
  // The list is cached for 300,000 ms. At 299,999 ms it is served without a new call.
  clock.advance(299'999);
  auto second = source->symbols();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 98u);
  EXPECT_EQ(n, 1);

  clock.advance(1);  // 300 s: stale; the refresh fails and the stale list is not served
  auto third = source->symbols();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "MT5 chưa mở hoặc chưa bật MCP / MT5 not running or MCP off");
  EXPECT_EQ(source->status(), "error: MT5 chưa mở hoặc chưa bật MCP / MT5 not running or MCP off");
  EXPECT_EQ(n, 2);
}

// A "symbols" value that is not an array yields an empty list, still counted as success and
// cached.
TEST_F(Mt5SourceTest, SymbolsWithoutAnArrayIsAnEmptySuccess) {
  handle([](const std::string&, const Json&) -> Mt5Result<Json> { return Json{{"symbols", "x"}}; });
  auto list = source->symbols();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(source->status(), "ok");
  EXPECT_TRUE(source->symbols());
  EXPECT_EQ(tools->calls.size(), 1u);  // the empty list is cached too
}

// The offset is rounded to the nearest 900,000 ms, with exact halves going away from zero. For
// example 449,999 becomes 0, 450,000 becomes 900,000 and -450,000 becomes -900,000. 10,799,000
// rounds up to 3h, and 19,800,000 (5.5h) is kept as is.
TEST_F(Mt5SourceTest, OffsetRoundsToQuarterHours) {
  const struct {
    std::int64_t diff;
    std::int64_t want;
  } cases[] = {{10800000, 10800000}, {10799000, 10800000}, {449999, 0}, {450000, 900000},
               {-450000, -900000},   {19800000, 19800000}, {0, 0}};
  for (const auto& c : cases) {
    // A fresh source per case, so no offset from the previous case is cached.
    SetUp();
    handle([&](const std::string&, const Json&) -> Mt5Result<Json> {
      return time_info(clock.wall.load(), c.diff);
    });
    // Whole seconds in the texts: a diff with milliseconds is written to the second.
    const auto got = source->server_time_offset();
    ASSERT_TRUE(got) << c.diff;
    EXPECT_EQ(*got, c.want) << c.diff;
  }
}

// The offset is cached for 1,800,000 ms. One millisecond short of that there is still one call; at
// exactly 1,800,000 the source asks again.
TEST_F(Mt5SourceTest, OffsetIsKeptHalfAnHour) {
  handle([&](const std::string&, const Json&) -> Mt5Result<Json> {
    return time_info(clock.wall, 2 * HOUR);
  });
  EXPECT_EQ(source->server_time_offset(), 2 * HOUR);
  clock.advance(1'799'999);
  EXPECT_EQ(source->server_time_offset(), 2 * HOUR);
  EXPECT_EQ(tools->calls.size(), 1u);
  clock.advance(1);
  EXPECT_EQ(source->server_time_offset(), 2 * HOUR);
  EXPECT_EQ(tools->calls.size(), 2u);
}

// Without utc_time the offset fails. The tool call itself succeeded, so status reads "ok" rather
// than an error.
TEST_F(Mt5SourceTest, OffsetWithoutUtcTime) {
  handle([&](const std::string&, const Json&) -> Mt5Result<Json> {
    return Json{{"trade_server_last_known_time", "2024-03-05T09:08:09"}};
  });
  const auto got = source->server_time_offset();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "MT5 không báo giờ server / MT5 gave no server time");
  EXPECT_EQ(source->status(), "ok");
  // Nothing was cached: the next call asks again.
  EXPECT_FALSE(source->server_time_offset());
  EXPECT_EQ(tools->calls.size(), 2u);
  // The same error ends a history request.
  const auto h = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 10));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "MT5 không báo giờ server / MT5 gave no server time");
}

// Frames 0 and 120 are not in timeframes(), and both report the frame error even with a bad
// symbol. This shows the frame is checked first. Neither check reaches the terminal or changes
// status.
TEST_F(Mt5SourceTest, RefusesBadFramesAndSymbolsWithoutCalls) {
  for (std::uint32_t tf : {0u, 120u}) {
    const auto got = test::bars_value(
        source->history(MarketEntry{"MT5:EUR/USD", "mt5", "EUR/USD"}, tf, std::nullopt, 5));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "khung không hỗ trợ / unsupported time frame");
  }
  const auto bad = test::bars_value(
      source->history(MarketEntry{"MT5:EUR/USD", "mt5", "EUR/USD"}, 60, std::nullopt, 5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "mã không hợp lệ / bad symbol");
  EXPECT_TRUE(tools->calls.empty());
  EXPECT_EQ(source->status(), "connecting");
}

// Without an end and with offset 0, the window ends two frames past now and spans 2×count frames.
// For 500 H1 bars that is from now-998h to now+2h, with limit 500.
TEST_F(Mt5SourceTest, H1WindowWithoutEnd) {
  const std::int64_t now = clock.wall;
  const std::int64_t hour_start = now / HOUR * HOUR;
  terminal(0,
           [&](const Json&) -> Mt5Result<Json> { return history_answer(hour_start, HOUR, 500); });
  auto got = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 500));
  ASSERT_TRUE(got);
  const auto main = calls("get_chart_history");
  ASSERT_EQ(main.size(), 1u);  // 500 bars, the current hour's among them: no widening, no fold
  // Two frames past now, in server time (here offset 0).
  const std::int64_t to = now + 2 * HOUR;
  EXPECT_EQ(main[0].arguments, Json({{"datetime_from", format_mt5_time(to - 1000 * HOUR)},
                                     {"datetime_to", format_mt5_time(to)},
                                     {"limit", 500},
                                     {"period", "H1"},
                                     {"symbol", "EURUSD"}}));
  EXPECT_EQ(got->size(), 500u);
  EXPECT_EQ(got->back()["t"], hour_start);
}

// For M1, 2×500 minutes is far under a week, so the window start is floored at to minus 7 days.
// The widened window of 12×500 minutes (about 4.2 days) is floored too, which is why both attempts
// carry identical arguments.
TEST_F(Mt5SourceTest, M1WindowsSitAtTheWeekFloor) {
  terminal(0, [&](const Json&) -> Mt5Result<Json> {
    return history_answer(clock.wall / MINUTE * MINUTE, MINUTE, 3);
  });
  ASSERT_TRUE(source->history(EURUSD, 60, std::nullopt, 500));
  const auto main = calls("get_chart_history");
  ASSERT_EQ(main.size(), 2u);  // short, no "data_available_from": widened once
  EXPECT_EQ(main[0].arguments, main[1].arguments);
  const std::int64_t to = clock.wall + 2 * MINUTE;
  EXPECT_EQ(main[0].arguments["datetime_from"], format_mt5_time(to - 7 * DAY));
  EXPECT_EQ(main[0].arguments["period"], "M1");
}

// A short answer (300 of 500) is retried with a window of 12×count frames ending at the same
// point, unless data_available_from reads as at or after the window start. An unreadable value
// counts as absent.
TEST_F(Mt5SourceTest, WideningRule) {
  const std::int64_t hour_start = clock.wall / HOUR * HOUR;
  const std::int64_t to = clock.wall + 2 * HOUR;
  const std::int64_t from = to - 1000 * HOUR;
  const struct {
    const char* name;
    std::optional<std::string> avail;
    std::size_t want_calls;
  } cases[] = {
      {"data from after the window start", format_mt5_time(from + HOUR), 1},
      {"data from at the window start", format_mt5_time(from), 1},
      {"data from before the window start", format_mt5_time(from - HOUR), 2},
      {"no data_available_from", std::nullopt, 2},
      {"unreadable data_available_from", std::string("soon"), 2},
  };
  for (const auto& c : cases) {
    tools->calls.clear();
    // SetUp alone leaves the shared log, hence the clear just above, so each case counts only its
    // own calls.
    SetUp();
    terminal(0, [&](const Json&) -> Mt5Result<Json> {
      return history_answer(hour_start, HOUR, 300, c.avail);
    });
    ASSERT_TRUE(source->history(EURUSD, 3600, std::nullopt, 500)) << c.name;
    const auto main = calls("get_chart_history");
    ASSERT_EQ(main.size(), c.want_calls) << c.name;
    if (c.want_calls == 2) {
      EXPECT_EQ(main[1].arguments["datetime_from"], format_mt5_time(to - 6000 * HOUR)) << c.name;
      EXPECT_EQ(main[1].arguments["datetime_to"], format_mt5_time(to)) << c.name;
    }
  }
}

// The first attempt is short and triggers widening. The failure of that second attempt is returned
// and recorded in status; the ten bars already received are not served.
TEST_F(Mt5SourceTest, FailedSecondAttemptFailsTheRequest) {
  int n = 0;
  terminal(0, [&](const Json&) -> Mt5Result<Json> {
    if (++n == 1) return history_answer(clock.wall / HOUR * HOUR, HOUR, 10);
    return std::unexpected(Mt5Error::other("MCP tool call failed: no data"));
  });
  const auto got = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 500));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "MCP tool call failed: no data");
  EXPECT_EQ(source->status(), "error: MCP tool call failed: no data");
}

// With an end, datetime_to is end plus one frame, shifted to server time. The terminal sends 20
// bars up to end+3h UTC; those at or after end (end … end+3h) are dropped, and the last five of
// the remaining sixteen run from end-5h to end-1h.
TEST_F(Mt5SourceTest, EndFiltersAndSkipsTheOpenBar) {
  const std::int64_t offset = 2 * HOUR;
  const std::int64_t end = (clock.wall / HOUR - 10) * HOUR;  // ten hours ago, on the hour
  terminal(offset, [&](const Json&) -> Mt5Result<Json> {
    // Bars up to and past the end (server time).
    return history_answer(end + offset + 3 * HOUR, HOUR, 20, format_mt5_time(0));
  });
  auto got = test::bars_value(source->history(EURUSD, 3600, end, 5));
  ASSERT_TRUE(got);
  const auto main = calls("get_chart_history");
  ASSERT_EQ(main.size(), 1u);  // no one-minute call
  EXPECT_EQ(main[0].arguments["datetime_to"], format_mt5_time(end + HOUR + offset));
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ(got->back()["t"], end - HOUR);
  EXPECT_EQ(got->front()["t"], end - 5 * HOUR);
}

// The H1 answer stops one hour before the open hour. The source then fetches M1 bars from that
// hour's server start to two minutes past server now, with limit 1440, and folds them. Open comes
// from the first bar, high is the max (4), low the min (0.5), close the last (1.5) and volume the
// sum (15). The time is moved back to UTC by the offset.
TEST_F(Mt5SourceTest, OpenBarIsFoldedFromMinutes) {
  const std::int64_t offset = 2 * HOUR;
  const std::int64_t server_now = clock.wall + offset;
  const std::int64_t hour_start = server_now / HOUR * HOUR;  // server time
  terminal(offset, [&](const Json& args) -> Mt5Result<Json> {
    if (args["period"] == "M1") {
      return Json{{"history",
                   {history_item(hour_start, 1, 3, 0.5, 2, 10),
                    history_item(hour_start + MINUTE, 2, 4, 1, 1.5, 5)}}};
    }
    return history_answer(hour_start - HOUR, HOUR, 100);  // the terminal lacks the open hour
  });
  auto got = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 100));
  ASSERT_TRUE(got);
  const auto all = calls("get_chart_history");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].arguments, Json({{"datetime_from", format_mt5_time(hour_start)},
                                    {"datetime_to", format_mt5_time(server_now + 2 * MINUTE)},
                                    {"limit", 1440},
                                    {"period", "M1"},
                                    {"symbol", "EURUSD"}}));
  // Appending the folded bar would make 101, so the oldest H1 bar is dropped to keep the count.
  ASSERT_EQ(got->size(), 100u);  // the oldest bar made room
  const Json& open = got->back();
  EXPECT_EQ(open["t"], hour_start - offset);
  EXPECT_EQ(open["o"], 1.0);
  EXPECT_EQ(open["h"], 4.0);
  EXPECT_EQ(open["l"], 0.5);
  EXPECT_EQ(open["c"], 1.5);
  EXPECT_EQ(open["v"], 15.0);
  EXPECT_EQ((*got)[98]["t"], hour_start - HOUR - offset);
}

// An empty H4 answer whose data_available_from equals the window start is not widened. The fold
// still adds the open bar, built from its single M1 bar.
TEST_F(Mt5SourceTest, NoBarsAtAllStillFoldsTheOpenBar) {
  const std::int64_t bar_start = clock.wall / (4 * HOUR) * (4 * HOUR);
  terminal(0, [&](const Json& args) -> Mt5Result<Json> {
    if (args["period"] == "M1")
      return Json{{"history", {history_item(bar_start + MINUTE, 5, 6, 4, 5.5, 2)}}};
    return Json{{"history", Json::array()}, {"data_available_from", format_mt5_time(bar_start)}};
  });
  auto got = test::bars_value(source->history(EURUSD, 14400, std::nullopt, 10));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["t"], bar_start);
  EXPECT_EQ((*got)[0]["c"], 5.5);
  EXPECT_EQ(calls("get_chart_history").back().arguments["datetime_from"],
            format_mt5_time(bar_start));
}

// The window is built from end values at both int64 limits with a 5h offset and 5000 D1 frames.
// The arithmetic must not overflow: both bounds still come out as texts and the request succeeds.
TEST_F(Mt5SourceTest, ExtremeEndsDoNotOverflowTheWindow) {
  terminal(5 * HOUR, [&](const Json&) -> Mt5Result<Json> { return history_answer(0, HOUR, 3); });
  for (std::int64_t end :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    auto got = test::bars_value(source->history(EURUSD, 86400, end, 5000));
    ASSERT_TRUE(got) << end;
    const Json args = calls("get_chart_history").back().arguments;
    EXPECT_TRUE(args["datetime_from"].is_string());
    EXPECT_TRUE(args["datetime_to"].is_string());
  }
}

// A failed M1 fold call is dropped quietly: the ten H1 bars are returned and status stays "ok".
TEST_F(Mt5SourceTest, FailedOpenBarCallIsIgnored) {
  const std::int64_t hour_start = clock.wall / HOUR * HOUR;
  terminal(0, [&](const Json& args) -> Mt5Result<Json> {
    if (args["period"] == "M1") return std::unexpected(Mt5Error::not_running());
    return history_answer(hour_start - HOUR, HOUR, 10, format_mt5_time(0));
  });
  auto got = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 10));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u);
  EXPECT_EQ(source->status(), "ok");
}

// An answer with no "history" parses as no bars and is short, so it is retried once. M1 itself is
// never folded, so no third call is made.
TEST_F(Mt5SourceTest, NoFoldForM1) {
  terminal(0, [&](const Json&) -> Mt5Result<Json> { return Json::object(); });
  auto got = test::bars_value(source->history(EURUSD, 60, std::nullopt, 10));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  for (const auto& c : calls("get_chart_history")) EXPECT_EQ(c.arguments["period"], "M1");
  EXPECT_EQ(calls("get_chart_history").size(), 2u);  // two main attempts, no fold call
}

// The handler returns limit+3 bars, so the source must trim to the clamped count. 0 is raised to 1
// and 10000 is cut to 5000, both in the result and in the "limit" argument.
TEST_F(Mt5SourceTest, CountIsClamped) {
  const std::int64_t hour_start = clock.wall / HOUR * HOUR;
  terminal(0, [&](const Json& args) -> Mt5Result<Json> {
    return history_answer(hour_start, HOUR, args["limit"].get<int>() + 3);
  });
  auto one = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 0));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(calls("get_chart_history").back().arguments["limit"], 1);
  auto many = test::bars_value(source->history(EURUSD, 3600, std::nullopt, 10000));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 5000u);
  EXPECT_EQ(calls("get_chart_history").back().arguments["limit"], 5000);
}

// Items lacking low, with an unreadable time or with a string open are skipped. A negative, string
// or missing volume becomes 0. The rest are sorted by time and shifted back by the second argument
// (HOUR). Of two items at the same time, the first listed is kept.
TEST(ParseHistoryBars, SkipsSortsAndDeduplicates) {
  const Json result = {
      {"history",
       {
           history_item(3 * HOUR, 3, 3, 3, 3, 1),
           {{"time", "2024-03-05T07:00:00"}, {"open", 1}, {"high", 1}, {"close", 1}},  // no low
           {{"time", "yesterday"}, {"open", 1}, {"high", 1}, {"low", 1}, {"close", 1}},
           {{"time", format_mt5_time(HOUR)}, {"open", "1"}, {"high", 1}, {"low", 1}, {"close", 1}},
           history_item(HOUR, 1, 1, 1, 1, -3),
           history_item(2 * HOUR, 2, 2, 2, 2, "7"),
           history_item(HOUR, 9, 9, 9, 9, 1),  // same time: the first listed stays
           {{"time", format_mt5_time(4 * HOUR)},
            {"open", 4},
            {"high", 4},
            {"low", 4},
            {"close", 4}},
       }}};
  const auto bars = parse_history_bars(read_chart_history(to_json_text(result))->bars, HOUR);
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars[0].t, 0);
  EXPECT_EQ(bars[0].o, 1);
  EXPECT_EQ(bars[0].v, 0);
  EXPECT_EQ(bars[1].t, HOUR);
  EXPECT_EQ(bars[1].v, 0);
  EXPECT_EQ(bars[2].t, 2 * HOUR);
  EXPECT_EQ(bars[2].v, 1);
  EXPECT_EQ(bars[3].t, 3 * HOUR);
  EXPECT_EQ(bars[3].v, 0);
  // An empty history, a non-array history and a top-level array all read as no bars.
  for (const char* text : {R"({"history":[]})", R"({"history":5})", "[]"})
    EXPECT_TRUE(read_chart_history(text)->bars.empty()) << text;
}

// An empty input gives no bar. The folded bar takes its time from the second argument, not from
// the bars.
TEST(FoldM1Bars, FoldsOpenHighLowCloseVolume) {
  EXPECT_FALSE(fold_m1_bars({}, 5));
  const auto bar = fold_m1_bars({Bar{0, 1, 3, 0.5, 2, 10}, Bar{60000, 2, 4, 1, 1.5, 5}}, 123);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->t, 123);
  EXPECT_EQ(bar->o, 1);
  EXPECT_EQ(bar->h, 4);
  EXPECT_EQ(bar->l, 0.5);
  EXPECT_EQ(bar->c, 1.5);
  EXPECT_EQ(bar->v, 15);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN highs and lows do not win the max and min, so the other bar's 2 and 0.5 survive.
  const auto with_nan = fold_m1_bars({Bar{0, 1, nan, nan, 1, 0}, Bar{1, 1, 2, 0.5, 1, 0}}, 0);
  EXPECT_EQ(with_nan->h, 2);
  EXPECT_EQ(with_nan->l, 0.5);
}

// Only a JSON boolean under terminal.mcp_trade_allowed gives a value. A string, a missing key, a
// non-object terminal or a failed call gives nullopt. The probe never changes status, and the
// base-class call reaches the same override.
TEST_F(Mt5SourceTest, TradePermission) {
  const struct {
    const char* name;
    Mt5Result<Json> answer;
    std::optional<bool> want;
  } cases[] = {
      {"true", Json{{"terminal", {{"mcp_trade_allowed", true}}}}, true},
      {"false", Json{{"terminal", {{"mcp_trade_allowed", false}}}}, false},
      {"string true", Json{{"terminal", {{"mcp_trade_allowed", "true"}}}}, std::nullopt},
      {"missing", Json{{"terminal", Json::object()}}, std::nullopt},
      {"terminal not an object", Json{{"terminal", 1}}, std::nullopt},
      {"call failed", std::unexpected(Mt5Error::key_rejected()), std::nullopt},
  };
  for (const auto& c : cases) {
    handle([&](const std::string& name, const Json& args) -> Mt5Result<Json> {
      EXPECT_EQ(name, "get_trading_account_info");
      EXPECT_EQ(args, Json::object());
      return c.answer;
    });
    EXPECT_EQ(source->mt5_trade_allowed(), c.want) << c.name;
    EXPECT_EQ(static_cast<MarketSource&>(*source).mt5_trade_allowed(), c.want) << c.name;
    EXPECT_EQ(source->status(), "connecting") << c.name;
  }
}

// One cached offset serves every history call within half an hour. At 29 minutes there is still
// one time call; at 30 minutes a second one is made.
TEST_F(Mt5SourceTest, OffsetFetchedOncePerHalfHourAcrossHistories) {
  terminal(2 * HOUR, [&](const Json&) -> Mt5Result<Json> { return history_answer(0, HOUR, 1); });
  ASSERT_TRUE(source->history(EURUSD, 86400, std::nullopt, 1));
  clock.advance(29 * MINUTE);
  ASSERT_TRUE(source->history(EURUSD, 86400, std::nullopt, 1));
  EXPECT_EQ(calls("get_time_information").size(), 1u);
  clock.advance(MINUTE);
  ASSERT_TRUE(source->history(EURUSD, 86400, std::nullopt, 1));
  EXPECT_EQ(calls("get_time_information").size(), 2u);
}

}  // namespace
}  // namespace kr
