// The MCP client over real HTTP against a scripted server: what a real terminal rarely does.
#include <gtest/gtest.h>

#include <chrono>

#include "mt5/mcp_client.hpp"
#include "mt5/script_server.hpp"
#include "support/closed_port.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::http_answer;
using test::ScriptServer;
using test::ScriptStep;

// Error text the client gives when the terminal can't be reached or says nothing before the
// deadline; both the silent-server test and the refused-port test expect it.
const char* const NOT_RUNNING = "MT5 chưa mở hoặc chưa bật MCP / MT5 not running or MCP off";

// Builds a JSON-RPC answer with the given id whose single text content is `text`. Because `text`
// lands inside a JSON string, it must arrive already escaped, as the default is: tool_answer(2)
// carries "{\"ok\":1}", which the client reads back as the object {"ok":1}.
std::string tool_answer(int id, const std::string& text = R"({\"ok\":1})") {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}

// Each test scripts the answers of one ScriptServer, which records every request it saw.
class McpHttpTest : public ::testing::Test {
 protected:
  // Dereferences the created client without checking, so the server's URL must pass create's
  // address rules.
  std::unique_ptr<Mt5Client> make(std::chrono::milliseconds timeout = 15'000ms) {
    Mt5ClientOptions options;
    options.timeout = timeout;
    return std::move(*Mt5Client::create(server.url(), "k-123", std::move(options)));
  }
  // Scripts the two answers a client's first call needs to open a session: a JSON answer with id 1
  // carrying the session id header, then an empty 202. Only after these is the call itself
  // answered, which is why a first call makes three requests.
  void handshake(const std::string& session = "S1") {
    server.push(http_answer(200, R"({"id":1,"jsonrpc":"2.0","result":{}})", "application/json",
                            "Mcp-Session-Id: " + session + "\r\n"));
    server.push(http_answer(202, "", ""));
  }
  // Folds one get_time_information call into "success" or the client's error text, so every
  // outcome compares as a single string.
  std::string call_error(Mt5Client& client) {
    const auto result = client.call_tool("get_time_information", Json::object());
    return result ? std::string("success") : mt5_error_text(result.error());
  }

  ScriptServer server;
};

TEST_F(McpHttpTest, HeadersOnTheWire) {
  auto client = make();
  handshake();
  server.push(http_answer(200, tool_answer(2)));
  ASSERT_EQ(call_error(*client), "success");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Index 2 is the tool call; indexes 0 and 1 belong to the session's opening.
  const std::string& head = seen[2].head;
  EXPECT_TRUE(head.starts_with("POST /mcp HTTP/1.1\r\n")) << head;
  // Finds where a header sits in the head; the chain of EXPECT_LT below pins the order
  // Content-Type, Accept, MCP-Protocol-Version, Authorization, Mcp-Session-Id.
  const auto at = [&](const char* h) { return head.find(h); };
  ASSERT_NE(at("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_LT(at("Content-Type: application/json\r\n"),
            at("Accept: application/json, text/event-stream\r\n"));
  EXPECT_LT(at("Accept: "), at("MCP-Protocol-Version: 2025-06-18\r\n"));
  EXPECT_LT(at("MCP-Protocol-Version: "), at("Authorization: Bearer k-123\r\n"));
  EXPECT_LT(at("Authorization: "), at("Mcp-Session-Id: S1\r\n"));
  // The first request goes out before any session id is known.
  EXPECT_EQ(seen[0].head.find("Mcp-Session-Id"), std::string::npos);
  // The id is 2 because the opening used id 1, and the body's keys come in sorted order.
  EXPECT_EQ(
      seen[2].body,
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_time_information"}})");
}

// A 404 on the tool call makes the client open a new session and retry. That gives two opening
// requests, the refused call, two more opening requests returning S2, and the retry: six requests
// in all, the last carrying the new id.
TEST_F(McpHttpTest, NotFoundOnceThenOk) {
  auto client = make();
  handshake();
  server.push(http_answer(404, "gone"));
  handshake("S2");
  server.push(http_answer(200, tool_answer(4)));
  EXPECT_EQ(call_error(*client), "success");
  EXPECT_EQ(server.seen().size(), 6u);
  EXPECT_NE(server.seen()[5].head.find("Mcp-Session-Id: S2\r\n"), std::string::npos);
}

// Each case scripts only what follows the session's opening. In "404 twice" the reopening succeeds
// but the retry is refused again, so the client ends with the expired-session text.
TEST_F(McpHttpTest, StatusCases) {
  const struct {
    const char* name;
    std::vector<ScriptStep> tool_steps;
    std::string want;
  } cases[] = {
      {"404 twice",
       {http_answer(404, ""),
        http_answer(200, R"({"id":4,"result":{}})", "application/json", "Mcp-Session-Id: S2\r\n"),
        http_answer(202, "", ""), http_answer(404, "")},
       "phiên MCP hết hạn / MCP session expired"},
      {"401", {http_answer(401, "no")}, "MT5 từ chối khoá / MT5 rejected the key"},
      {"500", {http_answer(500, "boom")}, "MT5 HTTP 500"},
      {"403", {http_answer(403, "")}, "MT5 HTTP 403"},
      {"broken body",
       {ScriptStep{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                   "100\r\n\r\n{\"id\":",
                   true, false}},
       "bad MCP response"},
      {"blank body", {http_answer(200, "  \r\n ")}, "empty MCP answer"},
      {"body over the limit",
       {http_answer(200, std::string(10 * 1024 * 1024 + 10, ' '))},
       "bad MCP response"},
      {"chunked body over the limit",
       {ScriptStep{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n" +
                       [] {
                         // Each chunk is declared as hex 100000, that is 1,048,576 bytes, the
                         // piece's size. Eleven of them make 11 MiB, so the limit is crossed while
                         // chunks are read, with no Content-Length in the head.
                         std::string chunks;
                         const std::string piece(1 << 20, ' ');
                         for (int i = 0; i < 11; ++i) chunks += "100000\r\n" + piece + "\r\n";
                         return chunks + "0\r\n\r\n";
                       }(),
                   false, false}},
       "bad MCP response"},
      {"progress before the answer",
       {http_answer(200,
                    "event: message\r\ndata: "
                    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":"
                    "{\"progress\":1,\"progressToken\":2}}\r\n\r\nevent: message\r\ndata: " +
                        tool_answer(2) + "\r\n\r\n",
                    "text/event-stream")},
       "success"},
      {"JSON-RPC error",
       {http_answer(200, R"({"error":{"code":-32602,"message":"x"},"id":2,"jsonrpc":"2.0"})")},
       "MCP error"},
  };
  for (const auto& c : cases) {
    // A new server per case keeps steps one case leaves unused from answering the next.
    ScriptServer fresh;
    Mt5ClientOptions options;
    auto client = std::move(*Mt5Client::create(fresh.url(), "k", std::move(options)));
    fresh.push(http_answer(200, R"({"id":1,"jsonrpc":"2.0","result":{}})", "application/json",
                           "Mcp-Session-Id: S1\r\n"));
    fresh.push(http_answer(202, "", ""));
    for (const auto& s : c.tool_steps) fresh.push(s);
    const auto result = client->call_tool("get_time_information", Json::object());
    EXPECT_EQ(result ? std::string("success") : mt5_error_text(result.error()), c.want) << c.name;
  }
}

TEST_F(McpHttpTest, AnswerIdsSevenAndNine) {
  // The tool call goes out with id 9 after eight earlier ids: 7 earlier calls + handshake.
  auto client = make();
  handshake();
  // Answers ids 2 to 8, one for each of the seven calls below, so the next call goes out with id
  // 9.
  for (int id = 2; id <= 8; ++id) server.push(http_answer(200, tool_answer(id)));
  for (int i = 0; i < 7; ++i) ASSERT_EQ(call_error(*client), "success");
  // One event stream holding answers for ids 7 and 9. The client takes the answer whose id matches
  // its request and, when none matches, the last answer in the stream.
  const std::string stream = "data: " + tool_answer(7, R"({\"n\":7})") +
                             "\n\ndata: " + tool_answer(9, R"({\"n\":9})") + "\n\n";
  server.push(http_answer(200, stream, "text/event-stream"));
  auto nine = client->call_tool("get_time_information", Json::object());
  ASSERT_TRUE(nine);
  EXPECT_EQ((*nine)["n"], 9);  // id 9: the second answer, although not first
  // id 10: no match, the last kept answer.
  server.push(http_answer(200, stream, "text/event-stream"));
  auto ten = client->call_tool("get_time_information", Json::object());
  ASSERT_TRUE(ten);
  EXPECT_EQ((*ten)["n"], 9);
}

// With a 300 ms deadline and a scripted silent step, the call must fail with NOT_RUNNING well
// before 5 s.
TEST_F(McpHttpTest, SilentTerminalHoldsACallOnlyUntilTheDeadline) {
  EXPECT_EQ(Mt5ClientOptions{}.timeout, 15'000ms);
  auto client = make(300ms);
  server.push(ScriptStep{"", false, true});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call_error(*client), NOT_RUNNING);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The head arrives, then the body stalls: the same deadline, a different text. The
  // deadline also covers the session's opening, which a busy machine may slow down.
  auto second = make(2000ms);
  server.push(
      http_answer(200, R"({"id":1,"result":{}})", "application/json", "Mcp-Session-Id: S\r\n"));
  server.push(http_answer(202, "", ""));
  // The head promises 50 bytes but only one arrives, so the deadline strikes mid-body and yields
  // "bad MCP response" rather than NOT_RUNNING.
  server.push(ScriptStep{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", false, false});
  EXPECT_EQ(call_error(*second), "bad MCP response");
}

// No process listens on this port, and the refused connection reports the same text as a silent
// terminal.
TEST(McpHttpRefused, NoListenerIsNotRunning) {
  const test::ClosedPort closed;
  const std::uint16_t port = closed.port();
  auto client =
      std::move(*Mt5Client::create("http://127.0.0.1:" + std::to_string(port) + "/mcp", "k"));
  const auto result = client->call_tool("get_time_information", Json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(mt5_error_text(result.error()), NOT_RUNNING);
}

}  // namespace
}  // namespace kr
