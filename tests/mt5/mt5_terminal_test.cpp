// The client, the source and a quote pass against the simulated terminal (MCP SDK).
#include <gtest/gtest.h>

#include "mt5/mt5_poll.hpp"
#include "mt5/mt5_source.hpp"
#include "mt5/mt5_time.hpp"
#include "mt5/node_terminal.hpp"
#include "support/bars_value.hpp"

namespace kr {
namespace {

using test::NodeTerminal;

constexpr std::int64_t HOUR = 3'600'000;
// The simulated terminal is started with this key, and client_for uses it unless a test passes
// another.
const char* const KEY = "sim-key-4f6a1c2e9b7d";

// Unwraps the created client directly; the tests assume creation succeeds for the local simulator
// URL.
std::unique_ptr<Mt5Client> client_for(const NodeTerminal& t, const std::string& key = KEY) {
  return std::move(*Mt5Client::create(t.url(), key));
}

class TerminalModes : public ::testing::TestWithParam<const char*> {};

// Runs once with plain JSON answers and once with SSE answers; both must give the same results.
TEST_P(TerminalModes, ToolsAndSession) {
  NodeTerminal terminal({"--key", KEY, "--mode", GetParam()});
  auto client = client_for(terminal);
  auto time = client->call_tool("get_time_information", Json::object());
  ASSERT_TRUE(time) << mt5_error_text(time.error());
  EXPECT_TRUE(parse_mt5_time((*time)["utc_time"].get<std::string>()));
  auto list = client->call_tool("get_marketwatch_symbols", Json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["symbols"].size(), 64u);
  auto one = client->call_tool("get_marketwatch_symbols", Json{{"symbol", "XAUUSD"}});
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)["symbols"].size(), 1u);
  EXPECT_GT((*one)["symbols"][0]["bid"].get<double>(), 1000);
  ASSERT_TRUE(client->call_tool("get_trading_account_info", Json::object()));
  ASSERT_TRUE(client->call_tool("get_chart_ticks_history", Json{{"symbol", "EURUSD"}}));
  // A tool error of the terminal.
  auto bad = client->call_tool("get_chart_history", Json{{"symbol", "NOPE"}, {"period", "H1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(mt5_error_text(bad.error()), "MCP tool call failed: unknown symbol NOPE");

  Json stats = terminal.command({{"cmd", "stats"}});
  EXPECT_EQ(stats["initialize"], 1);  // one session for all six calls
  EXPECT_EQ(stats["posts"], 8);       // initialize, notification, six calls

  // The terminal forgets its sessions: 404, a new handshake, the resend.
  terminal.command({{"cmd", "drop_sessions"}});
  ASSERT_TRUE(client->call_tool("get_time_information", Json::object()));
  stats = terminal.command({{"cmd", "stats"}});
  // After the drop, one call costs four posts: the rejected call, a new initialize, its
  // notification and the resend.
  EXPECT_EQ(stats["initialize"], 2);
  EXPECT_EQ(stats["posts"], 12);
  // Ten requests carried ids, so the id counter kept counting through the new handshake.
  EXPECT_EQ(client->session_copy().next_id, 10u);
}

INSTANTIATE_TEST_SUITE_P(Answers, TerminalModes, ::testing::Values("json", "sse"),
                         [](const auto& p) { return std::string(p.param); });

TEST(Terminal, WrongKeyIsRejected) {
  NodeTerminal terminal({"--key", KEY});
  auto client = client_for(terminal, "wrong-key");
  auto result = client->call_tool("get_time_information", Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(mt5_error_text(result.error()), "MT5 từ chối khoá / MT5 rejected the key");
}

// minutes is passed to the simulator as --offset-min; offset is the same shift in milliseconds,
// e.g. "330" minutes is 5.5 hours (11×HOUR/2).
struct OffsetCase {
  const char* name;
  const char* minutes;
  std::int64_t offset;
};

class SourceOffsets : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(SourceOffsets, SymbolsHistoryAndTheFold) {
  NodeTerminal terminal({"--key", KEY, "--mode", "sse", "--offset-min", GetParam().minutes});
  auto source = Mt5Source::create(client_for(terminal));
  const std::int64_t offset = GetParam().offset;
  // This call caches the offset, which is why the history below makes no get_time_information
  // call.
  EXPECT_EQ(source->server_time_offset(), offset);

  auto markets = source->symbols();
  ASSERT_TRUE(markets);
  // The terminal lists 64 symbols.
  EXPECT_EQ(markets->size(), 63u);  // one name fails the symbol rule
  for (const auto& m : *markets) EXPECT_EQ(m.key, "MT5:" + m.symbol);
  EXPECT_EQ(source->status(), "ok");

  const MarketEntry eurusd{"MT5:EURUSD", "mt5", "EURUSD"};
  // The terminal delivers the open hour itself: no one-minute call.
  terminal.command({{"cmd", "reset"}});
  auto bars = test::bars_value(source->history(eurusd, 3600, std::nullopt, 500));
  ASSERT_TRUE(bars);
  ASSERT_EQ(bars->size(), 500u);
  EXPECT_EQ(terminal.calls("get_chart_history"), 1);
  EXPECT_EQ(terminal.calls("get_time_information"), 0);  // the offset is cached
  const std::int64_t now = now_ms();
  // The open hour is found on server time and then shifted back. With a 5.5h offset, the H1 bar
  // opens at half past a UTC hour.
  const std::int64_t open_utc = ((now + offset) / HOUR * HOUR) - offset;
  EXPECT_EQ(bars->back()["t"], open_utc);
  // Every bar is exactly one hour after the one before, so no gap or duplicate is allowed.
  for (std::size_t i = 1; i < bars->size(); ++i) {
    ASSERT_EQ((*bars)[i]["t"].get<std::int64_t>() - (*bars)[i - 1]["t"].get<std::int64_t>(), HOUR);
  }

  // Without the open hour the bridge folds it from one-minute bars.
  terminal.command({{"cmd", "set"}, {"omit_open_bar", true}});
  terminal.command({{"cmd", "reset"}});
  auto folded = test::bars_value(source->history(eurusd, 3600, std::nullopt, 500));
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->size(), 500u);
  EXPECT_EQ(terminal.calls("get_chart_history"), 2);
  EXPECT_EQ(folded->back()["t"], open_utc);
  // The folded bar follows directly after the last H1 bar from the terminal.
  EXPECT_EQ((*folded)[498]["t"], open_utc - HOUR);
  const Json stats = terminal.command({{"cmd", "stats"}});
  EXPECT_EQ(stats["args"][1]["arguments"]["period"], "M1");
  EXPECT_EQ(stats["args"][1]["arguments"]["limit"], 1440);

  // With an end: only earlier bars, the end's own bar excluded. The window reaches one
  // frame past the end and this terminal counts its limit up to the window's end, so
  // the two bars at and after the end are dropped from the 24 it sends.
  auto ended = test::bars_value(source->history(eurusd, 3600, open_utc - 10 * HOUR, 24));
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 22u);
  EXPECT_EQ(ended->back()["t"], open_utc - 11 * HOUR);
}

INSTANTIATE_TEST_SUITE_P(ServerClocks, SourceOffsets,
                         ::testing::Values(OffsetCase{"Plus2h", "120", 2 * HOUR},
                                           OffsetCase{"Plus5h30", "330", 11 * HOUR / 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// The simulator's trade flag maps to true, false and, when set to null, nullopt.
TEST(Terminal, TradePermission) {
  NodeTerminal terminal({"--key", KEY});
  auto source = Mt5Source::create(client_for(terminal));
  EXPECT_EQ(source->mt5_trade_allowed(), true);
  terminal.command({{"cmd", "set"}, {"trade", false}});
  EXPECT_EQ(source->mt5_trade_allowed(), false);
  terminal.command({{"cmd", "set"}, {"trade", nullptr}});
  EXPECT_EQ(source->mt5_trade_allowed(), std::nullopt);
  EXPECT_EQ(source->status(), "connecting");  // the probe never records
}

// The quote's "at" is server time. The pass converts it to UTC by subtracting the 2h offset.
TEST(Terminal, QuotePasses) {
  NodeTerminal terminal({"--key", KEY, "--offset-min", "120"});
  auto source = Mt5Source::create(client_for(terminal));
  const std::int64_t server_at = parse_mt5_time("2026-01-02T10:00:05").value();
  terminal.command(
      {{"cmd", "quote"}, {"symbol", "EURUSD"}, {"bid", 1.1}, {"ask", 1.2}, {"at", server_at}});
  LastSent last;
  std::vector<Quote> sent;
  const auto push = [&](const Quote& q) { sent.push_back(q); };
  // Only keys with the MT5 prefix are polled, so the EXNESS key produces no quote.
  run_mt5_poll_pass(*source, {"MT5:EURUSD", "EXNESS:EURUSD"}, last, push);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "MT5:EURUSD");
  EXPECT_EQ(sent[0].bid, 1.1);
  EXPECT_EQ(sent[0].ask, 1.2);
  EXPECT_EQ(sent[0].t, server_at - 2 * HOUR);
  run_mt5_poll_pass(*source, {"MT5:EURUSD"}, last, push);
  // last remembers what was sent, so an unchanged quote is not pushed again, while a changed bid
  // is.
  EXPECT_EQ(sent.size(), 1u);  // unchanged
  terminal.command(
      {{"cmd", "quote"}, {"symbol", "EURUSD"}, {"bid", 1.15}, {"ask", 1.2}, {"at", server_at}});
  run_mt5_poll_pass(*source, {"MT5:EURUSD"}, last, push);
  EXPECT_EQ(sent.size(), 2u);

  // Five wanted symbols: one bulk call.
  terminal.command({{"cmd", "reset"}});
  sent.clear();
  // Five symbols are fetched with a single listing call rather than one call per symbol.
  run_mt5_poll_pass(*source,
                    {"MT5:GBPUSD", "MT5:USDJPY", "MT5:XAUUSD", "MT5:BTCUSD", "MT5:US30.cash"}, last,
                    push);
  EXPECT_EQ(terminal.calls("get_marketwatch_symbols"), 1);
  EXPECT_EQ(sent.size(), 5u);
}

}  // namespace
}  // namespace kr
