// A chart page on the real chart server, the MT5 source and its quote thread, and the
// simulated terminal: quotes arrive with UTC times, and "klines" has the open bar folded.
#include <gtest/gtest.h>

#include <thread>

#include "core/registry.hpp"
#include "mt5/mt5_poll.hpp"
#include "mt5/mt5_source.hpp"
#include "mt5/mt5_time.hpp"
#include "mt5/node_terminal.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t HOUR = 3'600'000;
const char* const KEY = "e2e-key-8d1f0a6b3c";

// The next message as JSON.
std::optional<Json> next_quote(test::TestPage& page,
                               std::chrono::milliseconds wait = test::PATIENCE) {
  auto text = page.next(wait);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

TEST(Mt5EndToEnd, PageGetsQuotesAndFoldedBars) {
  test::NodeTerminal terminal({"--key", KEY, "--mode", "sse", "--offset-min", "120"});
  terminal.command({{"cmd", "set"}, {"omit_open_bar", true}});
  const std::int64_t server_at = parse_mt5_time("2026-03-02T09:30:15").value();
  terminal.command({{"cmd", "quote"},
                    {"symbol", "EURUSD"},
                    {"bid", 1.08512},
                    {"ask", 1.08519},
                    {"at", server_at}});

  auto bridge = test::start_test_server();
  auto source = Mt5Source::create(std::move(*Mt5Client::create(terminal.url(), KEY)));
  add_or_replace_source(*bridge, source);
  // Passes twenty times a second.
  start_mt5_poll_thread(source, page_list_pages(bridge->pages), {50ms, 10ms});

  test::TestPage page(bridge->port);
  EXPECT_EQ(page.ask(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"), R"({"id":1,"ok":true})");

  auto first = next_quote(page);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Json{{"ask", 1.08519},
                          {"bid", 1.08512},
                          {"ev", "q"},
                          {"key", "MT5:EURUSD"},
                          {"t", server_at - 2 * HOUR}}));

  // Unchanged prices send nothing: once a whole pass has run after the one that sent the
  // first quote, the price changes, and the next push is the changed one. A change is
  // pushed on the next pass.
  const int asked = terminal.calls("get_marketwatch_symbols");
  ASSERT_TRUE(
      test::eventually([&] { return terminal.calls("get_marketwatch_symbols") >= asked + 2; }));
  terminal.command({{"cmd", "quote"},
                    {"symbol", "EURUSD"},
                    {"bid", 1.08515},
                    {"ask", 1.08521},
                    {"at", server_at + 1000}});
  auto second = next_quote(page);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["bid"], 1.08515);
  EXPECT_EQ((*second)["t"], server_at + 1000 - 2 * HOUR);

  // History: the terminal lacks the open hour, the bridge folds it from minutes.
  const std::string reply =
      page.ask(R"({"op":"klines","id":2,"key":"MT5:EURUSD","tf":3600,"n":50})");
  auto klines = parse_json(reply);
  ASSERT_TRUE(klines) << reply;
  ASSERT_EQ((*klines)["ok"], true) << reply;
  const Json& bars = (*klines)["bars"];
  ASSERT_EQ(bars.size(), 50u);
  const std::int64_t now = now_ms();
  const std::int64_t open_utc = (now + 2 * HOUR) / HOUR * HOUR - 2 * HOUR;
  EXPECT_EQ(bars.back()["t"], open_utc);
  EXPECT_EQ(bars[48]["t"], open_utc - HOUR);
  EXPECT_GE(terminal.calls("get_chart_history"), 2);  // the main call and the minutes

  // The page leaves; after stop the thread ends and lets go of the source.
  page.close();
  source->stop();
  test::eventually([&] { return source.use_count() <= 2; });
  EXPECT_EQ(source.use_count(), 2);  // this test and the registry
}

}  // namespace
}  // namespace kr
