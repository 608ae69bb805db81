// A chart history answer through the client's one reader, as a plain JSON body and as an
// event stream: the bars it gives, or the error, for every shape an answer may take.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "mt5/fake_transport.hpp"
#include "mt5/mcp_answer.hpp"
#include "mt5/mcp_client.hpp"
#include "mt5/mt5_time.hpp"

namespace kr {
namespace {

using test::json_reply;
using test::sse_reply;

std::string answer(std::string_view tool_text) {
  Json message = {
      {"id", 2},
      {"jsonrpc", "2.0"},
      {"result", {{"content", {{{"type", "text"}, {"text", std::string(tool_text)}}}}}}};
  return to_json_text(message);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::int64_t at(const char* time) { return *parse_mt5_time(time); }
const std::int64_t T0 = at("2024-01-01T00:00:00");
constexpr std::int64_t HOUR = 3'600'000;

Bar bar(std::int64_t t, double o, double h, double l, double c, double v = 0) {
  return Bar{t, o, h, l, c, v};
}

// What one answer gives: the error's text, or the bars and "data_available_from".
struct Outcome {
  std::string error;
  std::vector<Bar> bars;
  std::optional<std::int64_t> available_from;
};
Outcome fails(std::string text) { return Outcome{std::move(text), {}, {}}; }
Outcome gives(std::vector<Bar> bars, std::optional<std::int64_t> from = std::nullopt) {
  return Outcome{"", std::move(bars), from};
}

void expect_outcome(const Mt5Result<ChartHistory>& got, const Outcome& want,
                    const std::string& what) {
  if (!want.error.empty()) {
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(mt5_error_text(got.error()), want.error) << what;
    return;
  }
  ASSERT_TRUE(got) << what << ": " << mt5_error_text(got.error());
  EXPECT_EQ(got->available_from, want.available_from) << what;
  ASSERT_EQ(got->bars.size(), want.bars.size()) << what;
  for (std::size_t i = 0; i < want.bars.size(); ++i) {
    const Bar& x = got->bars[i];
    const Bar& y = want.bars[i];
    EXPECT_EQ(x.t, y.t) << what << " bar " << i;
    // Bit for bit: -0.0 is not 0.0 here.
    for (auto [p, q] : {std::pair{x.o, y.o}, {x.h, y.h}, {x.l, y.l}, {x.c, y.c}, {x.v, y.v}})
      EXPECT_EQ(std::bit_cast<std::uint64_t>(p), std::bit_cast<std::uint64_t>(q))
          << what << " bar " << i << ": " << p << " for " << q;
  }
}

class ChartHistoryAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    Mt5ClientOptions options;
    options.transport = std::make_unique<test::FakeTransport>(log);
    client = std::move(
        *Mt5Client::create("http://127.0.0.1:22346/mcp", "secret-key", std::move(options)));
    log->replies.push_back(json_reply(R"({"id":1,"result":{}})", {{"Mcp-Session-Id", "S"}}));
    log->replies.push_back(test::status_reply(202));
  }
  // One get_chart_history call answered with `reply`.
  Mt5Result<ChartHistory> call(test::ScriptedReply reply) {
    log->replies.push_back(std::move(reply));
    return client->call_chart_history(Json::object());
  }

  std::shared_ptr<test::FakeLog> log = std::make_shared<test::FakeLog>();
  std::unique_ptr<Mt5Client> client;
};

TEST_F(ChartHistoryAnswers, EveryShapeOfAnswer) {
  const std::string one_item =
      R"({"history":[{"time":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}]})";
  const struct {
    std::string name;
    std::string message;
    Outcome want;
  } cases[] = {
      {"plain",
       answer(
           R"({"data_available_from":"2020-01-02T03:04:05","history":[)"
           R"({"time":"2024-01-01T08:00:00","open":1.1,"high":2,"low":-0.0,"close":1.1e-7,"tick_volume":12},)"
           R"({"time":"2024-01-01T07:00:00","open":1,"high":1,"low":1,"close":1,"tick_volume":-3},)"
           R"({"time":"2024-01-01T06:00:00","open":1,"high":1,"low":1},)"
           R"({"time":"not a time","open":1,"high":1,"low":1,"close":1},)"
           R"({"time":"2024-01-01T05:00:00","open":5,"open":6,"high":"7","high":7,"low":4,"close":5.5,"tick_volume":"9"},)"
           R"({"time":"2024-01-01T04:00:00","open":18446744073709551615,"high":-9223372036854775808,"low":0.1,"close":1e300},)"
           R"(7,null,[1]]})"),
       gives({bar(T0 + 8 * HOUR, 1.1, 2, -0.0, 1.1e-7, 12), bar(T0 + 7 * HOUR, 1, 1, 1, 1),
              bar(T0 + 5 * HOUR, 6, 7, 4, 5.5),
              bar(T0 + 4 * HOUR, 18446744073709551615.0, -9223372036854775808.0, 0.1, 1e300)},
             at("2020-01-02T03:04:05"))},
      {"empty history", answer(R"({"history":[]})"), gives({})},
      {"no history", answer(R"({"data_available_from":7})"), gives({})},
      {"tool value not an object", answer("[1,2]"), gives({})},
      {"text item after another",
       R"({"result":{"content":[{"type":"image"},{"type":"text","text":)" +
           to_json_text(Json(one_item)) + "}]}}",
       gives({bar(T0, 1, 1, 1, 1)})},
      {"repeated result, the last counts",
       R"({"result":{"content":[{"type":"text","text":)" + to_json_text(Json(one_item)) +
           R"(}]},"result":{"content":[{"type":"text","text":"{}"}]}})",
       gives({})},
      {"failed call", R"({"result":{"isError":true,"content":[{"type":"text","text":"no"}]}})",
       fails("MCP tool call failed: no")},
      {"text not JSON", answer("{nope"), fails("bad tool result")},
      {"text nested to the limit", answer(nested(MAX_JSON_DEPTH)), gives({})},
      {"text nested beyond the limit", answer(nested(MAX_JSON_DEPTH + 1)),
       fails("bad tool result")},
      {"message nested to the limit",
       R"({"result":{"content":[]},"x":)" + nested(MAX_JSON_DEPTH - 1) + "}", gives({})},
      {"message nested beyond the limit",
       R"({"result":{"content":[]},"x":)" + nested(MAX_JSON_DEPTH) + "}",
       fails("bad MCP response")},
      {"message nested a million deep", R"({"result":)" + nested(1'000'000) + "}",
       fails("bad MCP response")},
      {"no text item", R"({"result":{"content":[{"type":"image"}]}})", gives({})},
      {"text not a string", R"({"result":{"content":[{"type":"text","text":5}]}})", gives({})},
      {"result not an object", R"({"result":7})", gives({})},
      {"no result", R"({"error":{"code":1},"id":2})", fails("MCP error")},
      {"message not JSON", "{", fails("bad MCP response")},
      // The tool's text as a terminal might write it, and odd forms of it.
      {"spaces everywhere",
       answer(" \n{ \"history\" :\t[ { \"time\" : \"2024-01-01T00:00:00\" , \"open\" : 1 ,"
              " \"high\" : 2 , \"low\" : 0 , \"close\" : 1 } , [ ] , { } ] , \"x\" : { } }\r\n"),
       gives({bar(T0, 1, 2, 0, 1)})},
      {"numbers in exponent form",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1E2,"high":1.5e+3,"low":25e-1,"close":0.5E-0,"tick_volume":1e1}]})"),
       gives({bar(T0, 100, 1500, 2.5, 0.5, 10)})},
      // An integer "-0" is the integer 0; the float -0.0 keeps its sign.
      {"zeros and signs",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":-0,"high":-0.0,"low":0e5,"close":-9223372036854775809.5,"tick_volume":-0}]})"),
       gives({bar(T0, 0.0, -0.0, 0.0, -9223372036854775809.5, 0)})},
      {"numbers of many digits, near 2^53 and tiny",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":9007199254740991,"high":9007199254740992,"low":9007199254740993,"close":-9007199254740993},)"
           R"({"time":"2024-01-01T01:00:00","open":0.1234567890123456789,"high":1234567890123456789,"low":0.0000000000000000000001,"close":0.000000000000000000001},)"
           R"({"time":"2024-01-01T02:00:00","open":1.00000000000000011,"high":0.30000000000000004,"low":0.3000000000000000,"close":-0.000,"tick_volume":4.35},)"
           R"({"time":"2024-01-01T03:00:00","open":1.08345,"high":99999.99999,"low":1.7976931348623157,"close":123456.789012345,"tick_volume":900719925474099.1},)"
           R"({"time":"2024-01-01T04:00:00","open":0.1,"high":0.2,"low":2.675,"close":1.005,"tick_volume":5e-324},)"
           R"({"time":"2024-01-01T05:00:00","open":-1.1,"high":0.00000000000000000000012345,"low":1,"close":1,"tick_volume":1e-400}]})"),
       gives({bar(T0, 9007199254740991.0, 9007199254740992.0, 9007199254740992.0,
                  -9007199254740992.0),
              bar(T0 + HOUR, 0.1234567890123456789, 1234567890123456789.0, 1e-22, 1e-21),
              bar(T0 + 2 * HOUR, 1.00000000000000011, 0.30000000000000004, 0.3, -0.0, 4.35),
              bar(T0 + 3 * HOUR, 1.08345, 99999.99999, 1.7976931348623157, 123456.789012345,
                  900719925474099.1),
              bar(T0 + 4 * HOUR, 0.1, 0.2, 2.675, 1.005, 5e-324),
              bar(T0 + 5 * HOUR, -1.1, 1.2345e-22, 1, 1)})},
      {"largest unsigned, smallest signed",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":18446744073709551615,"high":-9223372036854775808,"low":9223372036854775808,"close":1}]})"),
       gives({bar(T0, 18446744073709551615.0, -9223372036854775808.0, 9223372036854775808.0, 1)})},
      {"integers beyond 64 bits",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":-9223372036854775809,"high":18446744073709551616,"low":100000000000000000000,"close":1}]})"),
       gives({bar(T0, -9223372036854775809.0, 18446744073709551616.0, 1e20, 1)})},
      {"exponents of 20 digits",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1e00000000000000000001,"high":2E+00000000000000000000,"low":1,"close":1}]})"),
       gives({bar(T0, 10, 2, 1, 1)})},
      {"odd fields",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":true,"high":1,"low":1,"close":1},)"
           R"({"time":7,"open":1,"high":1,"low":1,"close":1},)"
           R"({"time":"2024-01-01T01:00:00","open":null,"high":1,"low":1,"close":1},)"
           R"({"time":"2024-01-01T02:00:00","open":[1],"high":{"a":1},"low":1,"close":1},)"
           R"({"time":"2024-01-01T03:00:00","open":1,"high":1,"low":1,"close":1,"tick_volume":[2]},)"
           R"({"time":"2024-01-01T04:00:00","open":1,"high":1,"low":1,"close":1,"spread":{"x":[null,true,false,"s",-1.5]}}],)"
           R"("data_available_from":["2020-01-01T00:00:00"]})"),
       gives({bar(T0 + 3 * HOUR, 1, 1, 1, 1), bar(T0 + 4 * HOUR, 1, 1, 1, 1)})},
      {"repeated history, the last an array",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}],"history":[]})"),
       gives({})},
      {"repeated history, the last not an array",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}],"history":5})"),
       gives({})},
      {"repeated time, the last counts",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","time":"2024-02-01T00:00:00","open":1,"high":1,"low":1,"close":1}]})"),
       gives({bar(at("2024-02-01T00:00:00"), 1, 1, 1, 1)})},
      {"escaped quote in a key",
       answer(
           R"({"history":[{"ti\"me":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}]})"),
       gives({})},
      {"escapes in keys and a time",
       answer(
           R"({"hist\u006fry":[{"t\u0069me":"2024-01-01T00:00:0\u0030","open":1,"high":1,"low":1,"close":1}]})"),
       gives({bar(T0, 1, 1, 1, 1)})},
      {"unicode text without escapes",
       answer(
           "{\"note\":\"gi\xC3\xA1 \xE2\x82\xAC\",\"history\":[{\"time\":\"2024-01-01T00:00:00\","
           "\"open\":1,\"high\":1,\"low\":1,\"close\":1}]}"),
       gives({bar(T0, 1, 1, 1, 1)})},
      {"a tab inside a string", answer("{\"note\":\"a\tb\",\"history\":[]}"),
       fails("bad tool result")},
      {"a lone surrogate", answer(R"({"history":[],"x":"\ud800"})"), fails("bad tool result")},
      {"number with a leading zero", answer(R"({"history":[],"x":01})"), fails("bad tool result")},
      {"number with two leading zeros", answer(R"({"history":[],"x":00.5})"),
       fails("bad tool result")},
      {"number with a bare point", answer(R"({"history":[],"x":1.})"), fails("bad tool result")},
      {"number with a bare exponent", answer(R"({"history":[],"x":1e})"), fails("bad tool result")},
      {"number with a plus sign", answer(R"({"history":[],"x":+1})"), fails("bad tool result")},
      {"number beyond a double", answer(R"({"history":[],"x":1e400})"), fails("bad tool result")},
      {"a lone minus", answer(R"({"history":[],"x":-})"), fails("bad tool result")},
      {"trailing comma", answer(R"({"history":[1,],"x":1})"), fails("bad tool result")},
      {"missing comma", answer(R"({"history":[1 2]})"), fails("bad tool result")},
      {"missing colon", answer(R"({"history" [1]})"), fails("bad tool result")},
      {"text after the value", answer(R"({"history":[]} x)"), fails("bad tool result")},
      {"two values", answer(R"({"history":[]}{})"), fails("bad tool result")},
      {"bad literal", answer(R"({"history":[tru]})"), fails("bad tool result")},
      {"literal run on", answer(R"({"history":[nullx]})"), fails("bad tool result")},
      {"unclosed object", answer(R"({"history":[])"), fails("bad tool result")},
      {"empty text", answer(""), fails("bad tool result")},
      {"white space only", answer(" \n"), fails("bad tool result")},
      {"text a plain string", answer(R"("history")"), gives({})},
      {"text a number", answer("12"), gives({})},
      {"text a bad literal", answer("nul"), fails("bad tool result")},
      // The message around the text, with the escapes a JSON writer may use.
      {"escapes elsewhere in the message",
       R"({"id":"a\\b\/c\n\"","result":{"isError":false,"content":[{"text":"{\"history\":[]}","type":"text"}]}})",
       gives({})},
      {"quote written as \\u in the text",
       R"({"result":{"content":[{"type":"text","text":"{\u0022history\u0022:[{\"time\":\"2024-01-01T00:00:00\",\"open\":1,\"high\":1,\"low\":1,\"close\":1}]}"}]}})",
       gives({bar(T0, 1, 1, 1, 1)})},
      {"\\u in a key of the message",
       R"({"res\u0075lt":{"content":[{"type":"text","text":)" + to_json_text(Json(one_item)) +
           "}]}}",
       gives({bar(T0, 1, 1, 1, 1)})},
      {"repeated text and type",
       R"({"result":{"content":[{"type":"image","text":"{}","text":)" +
           to_json_text(Json(one_item)) + R"(,"type":"text"}]}})",
       gives({bar(T0, 1, 1, 1, 1)})},
      {"repeated content, the last without text",
       R"({"result":{"content":[{"type":"text","text":)" + to_json_text(Json(one_item)) +
           R"(}],"content":[]}})",
       gives({})},
      {"isError repeated, the last false",
       R"({"result":{"isError":true,"isError":false,"content":[{"type":"text","text":"{}"}]}})",
       gives({})},
      {"isError not a bool", R"({"result":{"isError":1,"content":[{"type":"text","text":"{}"}]}})",
       gives({})},
      {"message with text after it", answer("{}") + "x", fails("bad MCP response")},
      {"message with a control character",
       "{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\x01}\"}]}}",
       fails("bad MCP response")},
      // Repaired before it is read: the bad byte is a U+FFFD in a string.
      {"message not UTF-8",
       "{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{}\"}]},\"x\":\"\xFF\"}",
       gives({})},
      {"text cut by a quote", R"({"result":{"content":[{"type":"text","text":"{"history":[]}"}]}})",
       fails("bad MCP response")},
      {"id beyond 64 bits", R"({"id":18446744073709551616,"result":{"content":[]}})", gives({})},
  };
  for (const auto& c : cases) {
    expect_outcome(call(json_reply(c.message)), c.want, c.name + " (plain)");
    // The same message as the one event of a stream, after a progress notification.
    expect_outcome(call(sse_reply(R"(data: {"jsonrpc":"2.0","method":"notifications/progress"})"
                                  "\r\n\r\nevent: message\r\ndata: " +
                                  c.message + "\r\n\r\n")),
                   c.want, c.name + " (event stream)");
  }
  EXPECT_EQ(log->requests.size(), 2 + 2 * std::size(cases));
}

TEST_F(ChartHistoryAnswers, EventStreamsWithoutAUsableMessage) {
  const std::string cases[] = {
      "event: x\n\ndata: {\"a\":1}\n\n",
      "data: [1]\n\n",
      "data: {\"result\":\n\ndata: {}}\n\n",  // one message split over two events
      " data: {\"result\":{}}\nDATA: {\"result\":{}}",
  };
  for (const auto& body : cases) {
    const auto got = call(sse_reply(body));
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(mt5_error_text(got.error()), "bad MCP response") << body;
  }
}

// A message's id is read as the general reader reads it; a stream's answer is chosen by it.
TEST(ReadMcpAnswer, StreamSelectionById) {
  const std::string two =
      "data: {\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"7\"}]}}\n\n"
      "data: {\"id\":9,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"9\"}]}}\n\n";
  const struct {
    std::optional<std::uint64_t> request;
    std::string text;
  } picks[] = {{9, "9"}, {7, "7"}, {8, "9"}, {std::nullopt, "9"}};
  for (const auto& p : picks) {
    const auto got = read_mcp_answer(two, true, p.request);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tool_text, p.text);
  }
  // Data spread over two lines is joined with LF; all leading spaces go.
  const auto joined = read_mcp_answer("data:   {\"result\":\ndata: 5,\"id\":3}", true, 4);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->has_result);
  EXPECT_EQ(joined->id, 3u);
  // An error answer is kept too.
  const auto error = read_mcp_answer("data: {\"error\":1,\"id\":3}", true, 3);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->has_error && !error->has_result);

  const struct {
    const char* id;
    std::optional<std::uint64_t> read;
  } ids[] = {{"0", 0},
             {"18446744073709551615", UINT64_MAX},
             {"18446744073709551616", std::nullopt},
             {"-1", std::nullopt},
             {"-0", 0},
             {"2.0", std::nullopt},
             {"2e0", std::nullopt},
             {"\"2\"", std::nullopt},
             {"null", std::nullopt}};
  for (const auto& c : ids) {
    const auto got = read_mcp_answer(std::string(R"({"id":)") + c.id + "}", false, std::nullopt);
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(got->id, c.read) << c.id;
  }
}

}  // namespace
}  // namespace kr
