/*
 * Tests the handler that turns one text frame from a page into one JSON reply. The fixture fills a
 * bridge state with a page list and joins a single page. It holds two fake sources, one of which
 * fails to list its symbols, and tests register them with add_or_replace_source only where they
 * need them. Each test sends frames through page_reply_text and compares the exact reply text. The
 * expected replies show members in key order, the request id echoed back and an ok flag.
 * Subscription tests also read the page's subscription set back from the page list.
 */
#include "server/page_protocol.hpp"

#include <gtest/gtest.h>

#include "server/bridge_state.hpp"
#include "support/fake_source.hpp"

namespace kr {
namespace {

using test::FakeSource;

class PageProtocol : public ::testing::Test {
 protected:
  // The failing Exness symbol list lets the tests show that a source whose markets cannot be
  // listed adds no markets, while still appearing in hello.
  PageProtocol() {
    bridge.pages = make_page_list();
    mt5->set_symbols({"EURUSD", "XAUUSD"});
    exness->set_symbols_error("Lỗi mạng / network error");
    // The page id from join_page is what ask sends under, and subs reads this client back by
    // index.
    page = join_page(*bridge.pages, std::make_shared<PageQueue>());
  }
  std::string ask(std::string_view text) { return page_reply_text(bridge, page, text); }
  std::set<std::string, std::less<>> subs() {
    // Reads under the client list's lock; index 0 is the only page the fixture joined.
    return bridge.pages->clients.with_lock([](auto& c) { return c.at(0).subs; });
  }

  BridgeState bridge;
  std::shared_ptr<FakeSource> mt5 = std::make_shared<FakeSource>("mt5", "MT5");
  std::shared_ptr<FakeSource> exness = std::make_shared<FakeSource>("exness", "Exness");
  std::uint64_t page = 0;
};

// No source is registered here. Text that does not parse gives "bad json" with no id. Parsed JSON
// without a known op gives "unknown op", echoing the id, or null when the frame is not an object.
// Op names match case-sensitively, and hello and markets succeed with empty lists. The id
// {"b":1,"a":2} comes back as {"a":2,"b":1}, in key order.
TEST_F(PageProtocol, RepliesWithoutSources) {
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"not json", R"({"error":"bad json","ok":false})"},
      {"{\"op\":\"hello\"", R"({"error":"bad json","ok":false})"},
      {R"({"op":"ping","id":7})", R"({"error":"unknown op","id":7,"ok":false})"},
      {R"({"id":"a"})", R"({"error":"unknown op","id":"a","ok":false})"},
      {R"({"op":5,"id":[1]})", R"({"error":"unknown op","id":[1],"ok":false})"},
      {R"({"op":"Hello","id":1})", R"({"error":"unknown op","id":1,"ok":false})"},
      {R"([{"op":"hello"}])", R"({"error":"unknown op","id":null,"ok":false})"},
      {"42", R"({"error":"unknown op","id":null,"ok":false})"},
      {R"({"op":"hello"})", R"({"id":null,"ok":true,"sources":[],"version":"0.1.0"})"},
      {R"({"op":"markets","id":{"b":1,"a":2}})", R"({"id":{"a":2,"b":1},"markets":[],"ok":true})"},
      {R"({"op":"sub","id":3,"key":"MT5:EURUSD"})",
       R"({"error":"unknown market","id":3,"ok":false})"},
      {R"({"op":"klines","id":3,"key":"MT5:EURUSD"})",
       R"({"error":"unknown market","id":3,"ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

// A frame that holds a JSON request and more: after a NUL byte, or behind a byte-order mark.
TEST_F(PageProtocol, NulAndByteOrderMarkFramesAreNotJson) {
  using namespace std::string_literals;
  const std::string hello = R"({"op":"hello","id":1})";
  // The s suffix keeps the NUL inside the string; a plain "\0" literal would end the text there.
  for (const std::string& frame : {hello + "\0"s, hello + "\0 anything"s, "\xEF\xBB\xBF" + hello})
    EXPECT_EQ(ask(frame), R"({"error":"bad json","ok":false})") << frame;
}

// hello lists sources in the order they were added. The state is shown as each source reports it,
// verbatim, even non-ASCII error text.
TEST_F(PageProtocol, HelloAndMarkets) {
  add_or_replace_source(bridge, mt5);
  add_or_replace_source(bridge, exness);
  exness->set_status("error: Lỗi / failure");
  EXPECT_EQ(
      ask(R"({"op":"hello","id":1})"),
      R"({"id":1,"ok":true,"sources":[)"
      R"({"id":"mt5","name":"MT5","state":"connecting","tfs":[60,300,900,1800,3600,14400,86400]},)"
      R"({"id":"exness","name":"Exness","state":"error: Lỗi / failure","tfs":[60,300,900,1800,3600,14400,86400]}],"version":"0.1.0"})");
  // The failing Exness list leaves no trace.
  EXPECT_EQ(ask(R"({"op":"markets","id":2})"),
            R"({"id":2,"markets":[)"
            R"({"id":"EURUSD","key":"MT5:EURUSD","src":"mt5","symbol":"EURUSD"},)"
            R"({"id":"XAUUSD","key":"MT5:XAUUSD","src":"mt5","symbol":"XAUUSD"}],"ok":true})");
}

// Sub succeeds twice for the same key. It refuses a lower-case source prefix, unknown symbols,
// unknown sources, an empty, missing or non-string key, and Exness keys, because Exness listed no
// markets. Unsub of a known but unsubscribed key still answers ok.
TEST_F(PageProtocol, SubAndUnsub) {
  add_or_replace_source(bridge, mt5);
  add_or_replace_source(bridge, exness);
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"op":"sub","id":1,"key":"MT5:EURUSD"})", R"({"id":1,"ok":true})"},
      {R"({"op":"sub","id":2,"key":"MT5:EURUSD"})", R"({"id":2,"ok":true})"},
      {R"({"op":"sub","id":3,"key":"mt5:EURUSD"})",
       R"({"error":"unknown market","id":3,"ok":false})"},
      {R"({"op":"sub","id":4,"key":"MT5:GBPUSD"})",
       R"({"error":"unknown market","id":4,"ok":false})"},
      {R"({"op":"sub","id":5,"key":"FOO:EURUSD"})",
       R"({"error":"unknown market","id":5,"ok":false})"},
      {R"({"op":"sub","id":6,"key":""})", R"({"error":"unknown market","id":6,"ok":false})"},
      {R"({"op":"sub","id":7})", R"({"error":"unknown market","id":7,"ok":false})"},
      {R"({"op":"sub","id":8,"key":5})", R"({"error":"unknown market","id":8,"ok":false})"},
      {R"({"op":"sub","id":9,"key":"EXNESS:EURUSD"})",
       R"({"error":"unknown market","id":9,"ok":false})"},
      {R"({"op":"unsub","id":10,"key":"MT5:XAUUSD"})", R"({"id":10,"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  // The set holds the key once despite two subs, and no failed sub added anything.
  EXPECT_EQ(subs(), (std::set<std::string, std::less<>>{"MT5:EURUSD"}));
  EXPECT_EQ(ask(R"({"op":"unsub","id":11,"key":"MT5:EURUSD"})"), R"({"id":11,"ok":true})");
  EXPECT_TRUE(subs().empty());

  // A removed source's keys no longer resolve.
  EXPECT_EQ(ask(R"({"op":"sub","id":12,"key":"MT5:EURUSD"})"), R"({"id":12,"ok":true})");
  // After the source is gone the key no longer resolves, so the unsub fails and the subscription
  // stays, as the size of 1 shows.
  bridge.sources.remove("mt5");
  EXPECT_EQ(ask(R"({"op":"unsub","id":13,"key":"MT5:EURUSD"})"),
            R"({"error":"unknown market","id":13,"ok":false})");
  EXPECT_EQ(subs().size(), 1u);
}

// The klines members reach the source as tf, end and n. tf falls back to 0 unless it is a
// non-negative integer. 4294967356 is 2^32 + 60, so it arrives as 60 after narrowing to 32 bits.
// end takes the whole int64 range, and anything past it or non-integral (1e3) is absent. n
// defaults to 500, takes 0 up to UINT64_MAX, and falls back for 2^64 and for negatives.
TEST_F(PageProtocol, KlinesMembers) {
  add_or_replace_source(bridge, mt5);
  // The fake fails only for tf 0. Otherwise it returns one bar whose NaN close must come out as
  // null.
  mt5->history_fn = [](const MarketEntry&, std::uint32_t tf, std::optional<std::int64_t>,
                       std::uint64_t) -> Result<std::string> {
    if (tf == 0) return fail("khung thời gian không hợp lệ / invalid timeframe");
    return bars_to_json({{-60000, 1.5, 2, 1, std::nan(""), 0}});
  };
  const struct {
    const char* request;
    std::uint32_t tf;
    std::optional<std::int64_t> end;
    std::uint64_t n;
  } cases[] = {
      {R"({"op":"klines","key":"MT5:EURUSD"})", 0, std::nullopt, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60.0})", 0, std::nullopt, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":-60})", 0, std::nullopt, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":"60"})", 0, std::nullopt, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":4294967356})", 60, std::nullopt, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"end":-1})", 60, -1, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"end":9223372036854775807})", 60, INT64_MAX,
       500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"end":-9223372036854775808})", 60, INT64_MIN,
       500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"end":9223372036854775808})", 60, std::nullopt,
       500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"end":1e3})", 60, std::nullopt, 500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"n":0})", 60, std::nullopt, 0},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"n":18446744073709551615})", 60, std::nullopt,
       UINT64_MAX},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"n":18446744073709551616})", 60, std::nullopt,
       500},
      {R"({"op":"klines","key":"MT5:EURUSD","tf":60,"n":-5})", 60, std::nullopt, 500},
  };
  for (const auto& c : cases) {
    mt5->history_calls.clear();
    // The reply is ignored here; only the recorded history call is checked.
    ask(c.request);
    ASSERT_EQ(mt5->history_calls.size(), 1u) << c.request;
    const auto& call = mt5->history_calls[0];
    // The entry resolved from the key carries the key, the source id and the symbol.
    EXPECT_EQ(call.entry, (MarketEntry{"MT5:EURUSD", "mt5", "EURUSD"})) << c.request;
    EXPECT_EQ(call.tf, c.tf) << c.request;
    EXPECT_EQ(call.end, c.end) << c.request;
    EXPECT_EQ(call.n, c.n) << c.request;
  }
  // A source failure reaches the page as its error text unchanged, along with the request id.
  EXPECT_EQ(ask(R"({"op":"klines","id":1,"key":"MT5:EURUSD"})"),
            R"({"error":"khung thời gian không hợp lệ / invalid timeframe","id":1,"ok":false})");
  EXPECT_EQ(ask(R"({"op":"klines","id":2,"key":"MT5:EURUSD","tf":60})"),
            R"({"bars":[{"c":null,"h":2,"l":1,"o":1.5,"t":-60000,"v":0}],"id":2,"ok":true})");
  // The id is echoed as the page wrote it, whatever its kind.
  EXPECT_EQ(ask(R"({"op":"klines","id":{"b":[1,"x"],"a":null},"key":"MT5:EURUSD","tf":60})"),
            R"({"bars":[{"c":null,"h":2,"l":1,"o":1.5,"t":-60000,"v":0}],)"
            R"("id":{"a":null,"b":[1,"x"]},"ok":true})");
}

// Counting the outer object, MAX_JSON_DEPTH - 1 nested arrays are accepted and echoed, and one
// more array is refused.
TEST_F(PageProtocol, DeeplyNestedFrameIsBadJson) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // An echoed id inside the nesting limit comes back as it was.
  const std::string inside = nested(MAX_JSON_DEPTH - 1);
  EXPECT_EQ(ask(R"({"op":"x","id":)" + inside + "}"),
            R"({"error":"unknown op","id":)" + inside + R"(,"ok":false})");
  // Past it, whether echoed or not, the frame is no JSON of ours.
  for (const std::string& frame : {R"({"op":"x","id":)" + nested(MAX_JSON_DEPTH) + "}",
                                   R"({"op":"x","id":)" + nested(200'000) + "}",
                                   R"({"op":"hello","pad":)" + nested(1'000'000) + "}"}) {
    // The comparison is written with == so that a failure prints only the frame size, not
    // megabytes of brackets.
    EXPECT_TRUE(ask(frame) == R"({"error":"bad json","ok":false})") << frame.size();
  }
}

// Members come out as error, id, ok. Quotes and newlines are escaped, while é is written as it is.
TEST(ErrorReply, KeysInOrder) {
  EXPECT_EQ(to_json_text(error_reply(Json("x\"y"), "é\n")),
            "{\"error\":\"é\\n\",\"id\":\"x\\\"y\",\"ok\":false}");
}

}  // namespace
}  // namespace kr
