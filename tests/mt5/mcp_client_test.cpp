/*
 * Tests Mt5Client's MCP exchange against a FakeTransport: the initialize handshake and its
 * notification, session ids, the request-id counter, renewal after an expired session, how
 * statuses, transport failures and malformed bodies map to error texts, and how a tool's text
 * result becomes Json. Each test builds a client on the fixture's FakeLog in SetUp, queues
 * scripted replies and then inspects the logged requests. Replies are handed out first in, first
 * out, so they must be queued in the exact order the client sends requests. The last two tests
 * check mt5_error_text and to_valid_utf8 directly.
 */
#include "mt5/mcp_client.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "mt5/fake_transport.hpp"

namespace kr {
namespace {

using test::FakeLog;
using test::FakeTransport;
using test::json_reply;
using test::sse_reply;
using test::status_reply;

// These must equal mt5_error_text byte for byte, since the comparisons are exact string matches.
const char* const NOT_RUNNING = "MT5 chưa mở hoặc chưa bật MCP / MT5 not running or MCP off";
const char* const EXPIRED = "phiên MCP hết hạn / MCP session expired";

// Calls still succeed when the reply ids are 0 or stale, as later tests show, so for plain JSON
// answers the id given here is informational.
std::string init_ok(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}})";
}
// The text is spliced raw into a JSON string, so it must arrive already escaped. The default
// unescapes to {"a":1}, and the client parses it into Json {"a":1}.
std::string tool_ok(int id, const std::string& text = R"({\"a\":1})") {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}

class McpClientTest : public ::testing::Test {
 protected:
  // create's result is dereferenced unchecked, so this URL and key must always be accepted.
  void SetUp() override {
    Mt5ClientOptions options;
    options.transport = std::make_unique<FakeTransport>(log);
    client = std::move(
        *Mt5Client::create("http://127.0.0.1:22346/mcp", "secret-key", std::move(options)));
  }
  // Each queued reply answers exactly one request, in queue order.
  void queue(test::ScriptedReply r) { log->replies.push_back(std::move(r)); }
  // initialize answered with a session id, then the notification's 202.
  void queue_handshake(int id, const std::string& session = "S1") {
    // The session id travels in the initialize answer's header; the 202 answers
    // notifications/initialized.
    queue(json_reply(init_ok(id), {{"Mcp-Session-Id", session}}));
    test::ScriptedReply accepted = status_reply(202);
    queue(accepted);
  }
  // A new client with a good handshake queued and nothing sent yet.
  void start_afresh() {
    // Both queues are emptied so that leftovers from an earlier case cannot answer the new client.
    // The old client is dropped before SetUp builds its replacement.
    log->replies.clear();
    log->requests.clear();
    client = nullptr;
    SetUp();
    queue_handshake(1);
  }
  // Dereferences the parse unchecked, so request i must carry a JSON body.
  Json body(std::size_t i) { return *parse_json(log->requests.at(i).body); }
  // Returns the first header whose name matches exactly, letter case included.
  std::optional<std::string> header(std::size_t i, std::string_view name) {
    for (const auto& h : log->requests.at(i).headers) {
      if (h.name == name) return h.value;
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::unique_ptr<Mt5Client> client;
};

TEST_F(McpClientTest, FreshClientHandshakesThenCalls) {
  queue_handshake(1);
  queue(json_reply(tool_ok(2), {{"Mcp-Session-Id", "S1"}}));
  auto value = client->call_tool("get_time_information", Json::object());
  ASSERT_TRUE(value) << mt5_error_text(value.error());
  EXPECT_EQ(*value, Json({{"a", 1}}));
  // The three requests are initialize, notifications/initialized and tools/call.
  ASSERT_EQ(log->requests.size(), 3u);

  const auto& first = log->requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.url, "http://127.0.0.1:22346/mcp");
  // Order and count are checked exactly. initialize carries no Mcp-Session-Id because none is
  // known yet.
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", "2025-06-18"},
      {"Authorization", "Bearer secret-key"}};
  ASSERT_EQ(first.headers.size(), want_headers.size());
  for (std::size_t i = 0; i < want_headers.size(); ++i) {
    EXPECT_EQ(first.headers[i].name, want_headers[i].first);
    EXPECT_EQ(first.headers[i].value, want_headers[i].second);
  }
  // The comparison is an exact string match, so key order, the absence of whitespace and the
  // clientInfo values are all part of what is tested.
  EXPECT_EQ(
      first.body,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"kestrova-bridge","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  // The notification carries no id, so the tools/call that follows gets id 2.
  EXPECT_EQ(log->requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(header(1, "Mcp-Session-Id"), "S1");
  // The session header is appended after the four fixed headers.
  EXPECT_EQ(log->requests[1].headers.back().name, "Mcp-Session-Id");
  EXPECT_EQ(
      log->requests[2].body,
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_time_information"}})");
  EXPECT_EQ(header(2, "Mcp-Session-Id"), "S1");

  // In session: straight to tools/call with the next id.
  queue(json_reply(tool_ok(3)));
  // Once in session, the second call sends a single request with id 3 and no handshake.
  ASSERT_TRUE(client->call_tool("get_marketwatch_symbols", Json{{"symbol", "EURUSD"}}));
  ASSERT_EQ(log->requests.size(), 4u);
  EXPECT_EQ(body(3)["id"], 3);
  EXPECT_EQ(body(3)["params"]["arguments"], Json({{"symbol", "EURUSD"}}));
}

// Without a session id in any answer, every call repeats the whole handshake: 3 rounds × 3
// requests = 9.
TEST_F(McpClientTest, ServerWithoutSessionIdHandshakesEveryCall) {
  for (int round = 0; round < 3; ++round) {
    queue(json_reply(init_ok(0)));
    queue(status_reply(202));
    queue(json_reply(tool_ok(0)));
    ASSERT_TRUE(client->call_tool("get_time_information", Json::object()));
  }
  ASSERT_EQ(log->requests.size(), 9u);
  // Only initialize and tools/call take ids, 2 per round × 3 = 6. The notifications at i % 3 == 1
  // carry neither an id nor a session header.
  const int want_ids[] = {1, 2, 3, 4, 5, 6};
  int k = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i % 3 == 1) {
      EXPECT_FALSE(body(i).contains("id"));
      EXPECT_FALSE(header(i, "Mcp-Session-Id"));
      continue;
    }
    EXPECT_EQ(body(i)["id"], want_ids[k++]);
  }
  EXPECT_FALSE(client->session_copy().session_id);
  // next_id holds the number of ids handed out: 6 here, and 0 on an unused client.
  EXPECT_EQ(client->session_copy().next_id, 6u);
}

// A 404 on tools/call (id 3) causes one renewal, a handshake with id 4, and then one retry with id
// 5. Requests: 3 at first, plus the failed call, plus 2 handshake, plus the retry, totalling 7.
TEST_F(McpClientTest, ExpiredSessionIsRenewedOnceWithNewIds) {
  queue_handshake(1);
  queue(json_reply(tool_ok(2)));
  ASSERT_TRUE(client->call_tool("get_time_information", Json::object()));

  queue(status_reply(404));
  queue_handshake(4, "S2");
  queue(json_reply(tool_ok(5)));
  ASSERT_TRUE(client->call_tool("get_time_information", Json::object()));
  ASSERT_EQ(log->requests.size(), 7u);
  EXPECT_EQ(body(3)["id"], 3);
  EXPECT_EQ(body(4)["id"], 4);
  EXPECT_EQ(body(4)["method"], "initialize");
  EXPECT_FALSE(header(4, "Mcp-Session-Id"));  // the handshake empties the old id first
  EXPECT_EQ(body(6)["id"], 5);
  EXPECT_EQ(header(6, "Mcp-Session-Id"), "S2");

  // A 400 also counts as expiry. The renewed session answers the retry with 404 again, and the
  // client stops with EXPIRED instead of renewing a second time.
  queue(status_reply(400));
  queue_handshake(7, "S3");
  queue(status_reply(404));
  const auto twice = client->call_tool("get_time_information", Json::object());
  ASSERT_FALSE(twice);
  EXPECT_EQ(mt5_error_text(twice.error()), EXPIRED);
}

struct FailureCase {
  const char* name;
  std::vector<test::ScriptedReply> tool_replies;  // after a good handshake
  std::string want;
};

// Every case gets a fresh client with only a good handshake queued, so the call's single
// tools/call meets the scripted reply.
TEST_F(McpClientTest, ToolCallFailures) {
  auto broken = json_reply("");
  broken.body_error = net::TransportError::io;
  auto huge = json_reply("");
  huge.body_error = net::TransportError::too_large;
  auto late = json_reply("");
  late.body_error = net::TransportError::timeout;
  test::ScriptedReply refused;
  refused.start_error = net::TransportError::connect;
  test::ScriptedReply timed_out;
  timed_out.start_error = net::TransportError::timeout;
  // The body is in stream form, but the Content-Type differs from text/event-stream only in letter
  // case. The expected error shows that this header is not taken as a stream.
  auto upper_stream = json_reply("data: " + tool_ok(2) + "\n\n");
  upper_stream.headers = {{"Content-Type", "Text/Event-Stream"}};

  const std::string error_500 = std::string(500, 'x');
  // Well-formed JSON nested one million levels deep, spliced into the three nesting cases below.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const FailureCase cases[] = {
      {"401", {status_reply(401)}, "MT5 từ chối khoá / MT5 rejected the key"},
      {"500", {status_reply(500)}, "MT5 HTTP 500"},
      {"403", {status_reply(403)}, "MT5 HTTP 403"},
      {"refused", {refused}, NOT_RUNNING},
      {"time-out before the head", {timed_out}, NOT_RUNNING},
      {"broken body", {broken}, "bad MCP response"},
      {"body over the limit", {huge}, "bad MCP response"},
      {"body unfinished at the deadline", {late}, "bad MCP response"},
      {"not JSON", {json_reply("{nope")}, "bad MCP response"},
      {"empty body", {json_reply("")}, "empty MCP answer"},
      {"white-space body", {json_reply(" \r\n\t\xC2\xA0")}, "empty MCP answer"},
      {"JSON-RPC error",
       {json_reply(R"({"error":{"code":-1,"message":"boom"},"id":2,"jsonrpc":"2.0"})")},
       "MCP error"},
      {"array message", {json_reply("[1,2]")}, "MCP error"},
      {"stream without usable message",
       {sse_reply("event: x\n\ndata: {\"a\":1}\n\n")},
       "bad MCP response"},
      {"stream type in other letter case", {upper_stream}, "bad MCP response"},
      {"text not JSON",
       {json_reply(R"({"id":2,"result":{"content":[{"type":"text","text":"not json"}]}})")},
       "bad tool result"},
      {"isError without content",
       {json_reply(R"({"id":2,"result":{"isError":true}})")},
       "MCP tool call failed: "},
      // Nesting past the reader's limit, in each of the three texts a terminal sends.
      {"answer nested too deep",
       {json_reply(R"({"id":2,"result":)" + deep + "}")},
       "bad MCP response"},
      {"stream message nested too deep",
       {sse_reply("data: {\"id\":2,\"result\":" + deep + "}\n\n")},
       "bad MCP response"},
      {"tool text nested too deep",
       {json_reply(R"({"id":2,"result":{"content":[{"type":"text","text":")" + deep + R"("}]}})")},
       "bad tool result"},
  };
  // Three requests (initialize, notification, one tools/call) prove that none of these failures
  // leads to renewal or a retry.
  for (const auto& c : cases) {
    start_afresh();
    for (const auto& r : c.tool_replies) queue(r);
    const auto result = client->call_tool("get_time_information", Json::object());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(mt5_error_text(result.error()), c.want) << c.name;
    EXPECT_EQ(log->requests.size(), 3u) << c.name << ": no retry";
  }
}

// Bytes that are not UTF-8 (a stray byte, a surrogate, a cut sequence at the end) are
// replaced before the answer is read, for a tool's value and for a history alike.
TEST_F(McpClientTest, BadBytesInAnAnswerAreRepaired) {
  const std::string bars =
      R"({\"history\":[{\"time\":\"2024-01-01T00:00:00\",\"open\":1,\"high\":2,\"low\":0.5,\"close\":1.5}],)";
  for (const std::string bad : {"\xFF", "\xED\xA0\x80", "\xE2\x82"}) {
    start_afresh();
    // The bad bytes sit inside the note string of the escaped tool text, next to one well-formed
    // bar.
    const std::string text = bars + R"(\"note\":\"a)" + bad + R"(\"})";
    // Two answers are queued, one for call_tool and one for call_chart_history, because each call
    // takes one reply.
    queue(json_reply(tool_ok(2, text)));
    queue(json_reply(tool_ok(3, text)));
    auto value = client->call_tool("get_chart_history", Json::object());
    ASSERT_TRUE(value) << mt5_error_text(value.error());
    // The expected value is built with to_valid_utf8 itself, so this checks that the repair
    // happens; ReplacesBadBytes pins the replacement bytes.
    EXPECT_EQ((*value)["note"], "a" + to_valid_utf8(bad));
    auto history = client->call_chart_history(Json::object());
    ASSERT_TRUE(history) << mt5_error_text(history.error());
    ASSERT_EQ(history->bars.size(), 1u);
    // h is read from the bar's "high" field, which is 2, showing the bars still parse after the
    // repair.
    EXPECT_EQ(history->bars[0].h, 2.0);
  }
}

// A byte-order mark or a NUL byte makes a body or a tool's text no JSON, on the market
// list's road (the tool's value) and the chart history's (bars read straight) alike.
TEST_F(McpClientTest, ByteOrderMarkAndNulAreNotJsonOnEitherRoad) {
  using namespace std::string_literals;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string history = R"({\"history\":[]})";
  // Cases with "s literals keep the NUL byte inside the std::string; a plain literal would stop at
  // it.
  const struct {
    const char* name;
    test::ScriptedReply reply;
    std::string want;
  } cases[] = {
      {"body after a byte-order mark", json_reply(bom + tool_ok(2, history)), "bad MCP response"},
      {"stream data after a byte-order mark",
       sse_reply("data: " + bom + tool_ok(2, history) + "\n\n"), "bad MCP response"},
      {"body with a NUL after it", json_reply(tool_ok(2, history) + "\0{}"s), "bad MCP response"},
      {"tool text after a byte-order mark", json_reply(tool_ok(2, bom + history)),
       "bad tool result"},
      // The NUL as the terminal's JSON carries it inside the text: escaped.
      {"tool text with a NUL after it", json_reply(tool_ok(2, history + R"(\u0000x)")),
       "bad tool result"},
      {"tool text with a NUL inside", json_reply(tool_ok(2, R"({\"history\":[]\u0000})")),
       "bad tool result"},
  };
  // Each reply is queued twice because both call_tool and call_chart_history are run against it.
  for (const auto& c : cases) {
    start_afresh();
    queue(c.reply);
    queue(c.reply);
    // A wrong success maps to "read", so it shows up as a mismatch with the expected text instead
    // of aborting the loop.
    const auto error_of = [](const auto& result) {
      return result ? std::string("read") : mt5_error_text(result.error());
    };
    EXPECT_EQ(error_of(client->call_tool("get_marketwatch_symbols", Json::object())), c.want)
        << c.name;
    EXPECT_EQ(error_of(client->call_chart_history(Json::object())), c.want) << c.name;
  }
  // Inside a string the mark is a character like any other; an escaped NUL is text.
  const std::string text = R"({\"history\":[],\"note\":\")" + bom + R"(\\u0000\"})";
  // No handshake is queued: the last case's client kept its session through two bad tool results,
  // so these replies answer tools/call directly.
  queue(json_reply(tool_ok(2, text)));
  queue(json_reply(tool_ok(3, text)));
  const auto value = client->call_tool("get_marketwatch_symbols", Json::object());
  ASSERT_TRUE(value) << mt5_error_text(value.error());
  EXPECT_EQ(*value, Json({{"history", Json::array()}, {"note", bom + "\0"s}}));
  EXPECT_TRUE(client->call_chart_history(Json::object()));
}

// An error status is settled from the head alone; reading its body would raise bodies_read to 3.
TEST_F(McpClientTest, ErrorStatusBodiesAreNotRead) {
  queue_handshake(1);
  auto r = status_reply(500);
  r.body = "ignored";
  queue(r);
  EXPECT_FALSE(client->call_tool("get_time_information", Json::object()));
  EXPECT_EQ(log->bodies_read, 2);  // the two handshake answers only
}

// On initialize, a 404 or 400 means the terminal is not running, whereas on tools/call it means
// expiry. keeps_session is true where the initialize answer carried a session id, even though the
// handshake then failed.
TEST_F(McpClientTest, HandshakeFailures) {
  const struct {
    const char* name;
    std::vector<test::ScriptedReply> replies;
    std::string want;
    bool keeps_session;
  } cases[] = {
      {"initialize 404", {status_reply(404)}, NOT_RUNNING, false},
      {"initialize 400", {status_reply(400)}, NOT_RUNNING, false},
      {"initialize 401", {status_reply(401)}, "MT5 từ chối khoá / MT5 rejected the key", false},
      {"initialize blank", {json_reply("")}, "MCP initialize failed", false},
      {"initialize error answer",
       {json_reply(R"({"error":{"code":1},"id":1})", {{"Mcp-Session-Id", "S9"}})},
       "MCP initialize failed",
       true},
      {"notification 404",
       {json_reply(init_ok(1), {{"Mcp-Session-Id", "S9"}}), status_reply(404)},
       EXPIRED,
       true},
  };
  // The log is cleared but the previous client is replaced only by SetUp's move, so each case
  // starts with an unused client.
  for (const auto& c : cases) {
    log->replies.clear();
    log->requests.clear();
    SetUp();
    for (const auto& r : c.replies) queue(r);
    const auto result = client->call_tool("get_time_information", Json::object());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(mt5_error_text(result.error()), c.want) << c.name;
    // Sent requests equal queued replies, so a failed handshake is never retried.
    EXPECT_EQ(log->requests.size(), c.replies.size()) << c.name;
    // A session id from the initialize answer survives; the next call goes to tools/call.
    EXPECT_EQ(client->session_copy().session_id.has_value(), c.keeps_session) << c.name;
    // Queued for every case but taken only when a session survives; otherwise the next iteration
    // clears it.
    queue(json_reply(tool_ok(9)));
    if (c.keeps_session) {
      EXPECT_TRUE(client->call_tool("get_time_information", Json::object())) << c.name;
      EXPECT_EQ(body(log->requests.size() - 1)["method"], "tools/call") << c.name;
    }
  }
}

// The allow-list is checked before anything is sent, so no request goes out and no id is used. The
// name match is case-sensitive, and every name in MCP_TOOLS passes on a fresh client.
TEST_F(McpClientTest, ToolOutsideTheAllowListSendsNothing) {
  const auto result = client->call_tool("place_order", Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(mt5_error_text(result.error()),
            "công cụ không được phép / tool not allowed: place_order");
  EXPECT_TRUE(log->requests.empty());
  EXPECT_EQ(client->session_copy().next_id, 0u);
  EXPECT_FALSE(client->call_tool("Get_Time_Information", Json::object()));
  for (std::string_view tool : MCP_TOOLS) {
    log->requests.clear();
    log->replies.clear();
    SetUp();
    queue_handshake(0);
    queue(json_reply(tool_ok(0)));
    EXPECT_TRUE(client->call_tool(tool, Json::object())) << tool;
  }
}

// The progress notification has no id and is passed over. The answer with id 2 is chosen, even
// with CR LF line ends and a charset parameter on the type.
TEST_F(McpClientTest, StreamAnswersAreChosenById) {
  queue_handshake(1);
  // CR LF line ends, a progress notification first, then the answer.
  queue(sse_reply(
      "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
      "\"params\":{\"progress\":1}}\r\n\r\nevent: message\r\ndata: " +
          tool_ok(2) + "\r\n\r\n",
      {{"Content-Type", "text/event-stream; charset=utf-8"}}));
  auto value = client->call_tool("get_time_information", Json::object());
  ASSERT_TRUE(value) << mt5_error_text(value.error());
  EXPECT_EQ(*value, Json({{"a", 1}}));
}

// The "result" of a tools/call answer: the tool's value or its failure.
TEST_F(McpClientTest, ToolResults) {
  // vn is 250 three-byte characters (750 bytes). The expected message keeps its first 600 bytes,
  // that is 200 characters, the same cut as 200 of the 500 'x's.
  const std::string multi(500, 'x');
  std::string vn;
  for (int i = 0; i < 250; ++i) vn += "ễ";
  // Missing content, non-array content and text items without a string text all yield an empty
  // object. An isError that is not boolean is ignored, and the failure text comes from the first
  // content item whatever its type.
  const struct {
    const char* name;
    Json result;
    std::optional<Json> want;
    std::string error;
  } cases[] = {
      {"image then text",
       Json::parse(
           R"({"content":[{"type":"image","data":"x"},{"type":"text","text":"{\"k\":2}"}]})"),
       Json({{"k", 2}}), ""},
      {"no content", Json::object(), Json::object(), ""},
      {"content not an array", Json::parse(R"({"content":5})"), Json::object(), ""},
      {"text item without text", Json::parse(R"({"content":[{"type":"text"}]})"), Json::object(),
       ""},
      {"text item with a number", Json::parse(R"({"content":[{"type":"text","text":3}]})"),
       Json::object(), ""},
      {"text not JSON", Json::parse(R"({"content":[{"type":"text","text":"hello"}]})"),
       std::nullopt, "bad tool result"},
      {"isError not boolean",
       Json::parse(R"({"isError":"true","content":[{"type":"text","text":"1"}]})"), Json(1), ""},
      {"isError 500 chars",
       Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", multi}}}}}, std::nullopt,
       "MCP tool call failed: " + std::string(200, 'x')},
      {"isError multi-byte",
       Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", vn}}}}}, std::nullopt,
       "MCP tool call failed: " + vn.substr(0, 200 * 3)},
      {"isError first item any type",
       Json::parse(
           R"({"isError":true,"content":[{"type":"image","text":"img"},{"type":"text","text":"t"}]})"),
       std::nullopt, "MCP tool call failed: img"},
  };
  // One handshake serves every case. Each reply carries id 2 while the sent ids keep rising, and
  // failed tool results leave the session in place.
  queue_handshake(1);
  for (const auto& c : cases) {
    queue(json_reply(R"({"id":2,"jsonrpc":"2.0","result":)" + to_json_text(c.result) + "}"));
    const auto got = client->call_tool("get_time_information", Json::object());
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(mt5_error_text(got.error()), c.error) << c.name;
    }
  }
}

// Pins the exact text of each Mt5Error kind, including the tool name appended to tool_not_allowed.
TEST(Mt5ErrorText, TheFiveTexts) {
  EXPECT_EQ(mt5_error_text(Mt5Error::not_running()), NOT_RUNNING);
  EXPECT_EQ(mt5_error_text(Mt5Error::key_rejected()), "MT5 từ chối khoá / MT5 rejected the key");
  EXPECT_EQ(mt5_error_text(Mt5Error::session_expired()), EXPIRED);
  EXPECT_EQ(mt5_error_text(Mt5Error::tool_not_allowed("x")),
            "công cụ không được phép / tool not allowed: x");
  EXPECT_EQ(mt5_error_text(Mt5Error::other("MCP error")), "MCP error");
}

// A lone 0xFF byte and a cut lead byte each become one U+FFFD (EF BF BD), while well-formed
// multi-byte text is returned unchanged.
TEST(ToValidUtf8, ReplacesBadBytes) {
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("ễ"), "ễ");
}

}  // namespace
}  // namespace kr
