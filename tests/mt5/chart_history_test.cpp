// The direct reader of chart history answers against the general one: whatever the
// direct reader reads, it reads exactly as the general path does; whatever it leaves,
// the general path decides.
#include "mt5/chart_history.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/json_write.hpp"
#include "mt5/mcp_client.hpp"

namespace kr {
namespace {

// The whole answer the general way: the message, its result, the tool's value, the bars.
std::optional<ChartHistory> general(std::string_view message, std::string* error) {
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("result")) {
    *error = "message";
    return std::nullopt;
  }
  auto value = decode_tool_result((*parsed)["result"]);
  if (!value) {
    *error = mt5_error_text(value.error());
    return std::nullopt;
  }
  return read_chart_history(*value);
}

std::string answer(std::string_view tool_text) {
  Json message = {
      {"id", 2},
      {"jsonrpc", "2.0"},
      {"result", {{"content", {{{"type", "text"}, {"text", std::string(tool_text)}}}}}}};
  return to_json_text(message);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void expect_same(const ChartHistory& a, const ChartHistory& b, const std::string& what) {
  EXPECT_EQ(a.available_from, b.available_from) << what;
  ASSERT_EQ(a.bars.size(), b.bars.size()) << what;
  for (std::size_t i = 0; i < a.bars.size(); ++i) {
    const Bar& x = a.bars[i];
    const Bar& y = b.bars[i];
    EXPECT_EQ(x.t, y.t) << what << " bar " << i;
    for (auto [p, q] : {std::pair{x.o, y.o}, {x.h, y.h}, {x.l, y.l}, {x.c, y.c}, {x.v, y.v}})
      EXPECT_EQ(std::bit_cast<std::uint64_t>(p), std::bit_cast<std::uint64_t>(q))
          << what << " bar " << i;
  }
}

TEST(ChartHistoryReader, DirectReadEqualsTheGeneralPath) {
  const std::string bars =
      R"({"data_available_from":"2020-01-02T03:04:05","history":[)"
      R"({"time":"2024-03-05T08:00:00","open":1.1,"high":2,"low":-0.0,"close":1.1e-7,"tick_volume":12},)"
      R"({"time":"2024-03-05T07:00:00","open":1,"high":1,"low":1,"close":1,"tick_volume":-3},)"
      R"({"time":"2024-03-05T06:00:00","open":1,"high":1,"low":1},)"
      R"({"time":"not a time","open":1,"high":1,"low":1,"close":1},)"
      R"({"time":"2024-03-05T05:00:00","open":5,"open":6,"high":"7","high":7,"low":4,"close":5.5,"tick_volume":"9"},)"
      R"({"time":"2024-03-05T04:00:00","open":18446744073709551615,"high":-9223372036854775808,"low":0.1,"close":1e300},)"
      R"(7,null,[1]]})";
  const struct {
    std::string name;
    std::string message;
    bool direct;  // read by the direct reader
  } cases[] = {
      {"plain", answer(bars), true},
      {"empty history", answer(R"({"history":[]})"), true},
      {"no history", answer(R"({"data_available_from":7})"), true},
      {"tool value not an object", answer("[1,2]"), true},
      {"text item after another",
       R"({"result":{"content":[{"type":"image"},{"type":"text","text":"{\"history\":[{\"time\":\"2024-01-01T00:00:00\",\"open\":1,\"high\":1,\"low\":1,\"close\":1}]}"}]}})",
       true},
      {"repeated result",
       R"({"result":{"content":[]},"result":{"content":[{"type":"text","text":"{}"}]}})", true},
      {"number beyond 64 bits",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":100000000000000000000,"high":1,"low":1,"close":1}]})"),
       false},
      {"failed call", R"({"result":{"isError":true,"content":[{"type":"text","text":"no"}]}})",
       false},
      {"text not JSON", answer("{nope"), false},
      {"text nested to the limit", answer(nested(MAX_JSON_DEPTH)), false},
      {"text nested beyond the limit", answer(nested(MAX_JSON_DEPTH + 1)), false},
      {"message nested beyond the limit",
       R"({"result":{"content":[]},"x":)" + nested(MAX_JSON_DEPTH + 1) + "}", false},
      {"no text item", R"({"result":{"content":[{"type":"image"}]}})", false},
      {"text not a string", R"({"result":{"content":[{"type":"text","text":5}]}})", false},
      {"no result", R"({"error":{"code":1}})", false},
      {"message not JSON", "{", false},
      // The tool's text as a terminal might write it, and odd forms of it.
      {"spaces everywhere",
       answer(" \n{ \"history\" :\t[ { \"time\" : \"2024-01-01T00:00:00\" , \"open\" : 1 ,"
              " \"high\" : 2 , \"low\" : 0 , \"close\" : 1 } , [ ] , { } ] , \"x\" : { } }\r\n"),
       true},
      {"numbers in exponent form",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1E2,"high":1.5e+3,"low":25e-1,"close":0.5E-0,"tick_volume":1e1}]})"),
       true},
      {"zeros and signs",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":-0,"high":-0.0,"low":0e5,"close":-9223372036854775809.5,"tick_volume":-0}]})"),
       true},
      {"numbers of many digits, near 2^53 and tiny",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":9007199254740991,"high":9007199254740992,"low":9007199254740993,"close":-9007199254740993},)"
           R"({"time":"2024-01-01T01:00:00","open":0.1234567890123456789,"high":1234567890123456789,"low":0.0000000000000000000001,"close":0.000000000000000000001},)"
           R"({"time":"2024-01-01T02:00:00","open":1.00000000000000011,"high":0.30000000000000004,"low":0.3000000000000000,"close":-0.000,"tick_volume":4.35},)"
           R"({"time":"2024-01-01T03:00:00","open":1.08345,"high":99999.99999,"low":1.7976931348623157,"close":123456.789012345,"tick_volume":900719925474099.1},)"
           R"({"time":"2024-01-01T04:00:00","open":0.1,"high":0.2,"low":2.675,"close":1.005,"tick_volume":5e-324},)"
           R"({"time":"2024-01-01T05:00:00","open":-1.1,"high":0.00000000000000000000012345,"low":1,"close":1}]})"),
       true},
      {"largest unsigned, smallest signed",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":18446744073709551615,"high":-9223372036854775808,"low":9223372036854775808,"close":1}]})"),
       true},
      {"below the smallest signed",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":-9223372036854775809,"high":1,"low":1,"close":1}]})"),
       false},
      {"odd fields",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":true,"high":1,"low":1,"close":1},)"
           R"({"time":7,"open":1,"high":1,"low":1,"close":1},)"
           R"({"time":"2024-01-01T01:00:00","open":null,"high":1,"low":1,"close":1},)"
           R"({"time":"2024-01-01T02:00:00","open":[1],"high":{"a":1},"low":1,"close":1},)"
           R"({"time":"2024-01-01T03:00:00","open":1,"high":1,"low":1,"close":1,"tick_volume":[2]},)"
           R"({"time":"2024-01-01T04:00:00","open":1,"high":1,"low":1,"close":1,"spread":{"x":[null,true,false,"s",-1.5]}}],)"
           R"("data_available_from":["2020-01-01T00:00:00"]})"),
       true},
      {"repeated history, the last an array",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}],"history":[]})"),
       true},
      {"repeated history, the last not an array",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}],"history":5})"),
       true},
      {"repeated time",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:00","time":"2024-02-01T00:00:00","open":1,"high":1,"low":1,"close":1}]})"),
       true},
      {"escaped quote in a key",
       answer(
           R"({"history":[{"ti\"me":"2024-01-01T00:00:00","open":1,"high":1,"low":1,"close":1}]})"),
       false},
      {"unicode escape in a time",
       answer(
           R"({"history":[{"time":"2024-01-01T00:00:0\u0030","open":1,"high":1,"low":1,"close":1}]})"),
       false},
      {"unicode text without escapes",
       answer("{\"note\":\"gi\xC3\xA1 "
              "\xE2\x82\xAC\",\"history\":[{\"time\":\"2024-01-01T00:00:00\",\"open\":1,\"high\":1,"
              "\"low\":1,\"close\":1}]}"),
       true},
      {"a tab inside a string", answer("{\"note\":\"a\tb\",\"history\":[]}"), false},
      {"number with a leading zero", answer(R"({"history":[],"x":01})"), false},
      {"number with two leading zeros", answer(R"({"history":[],"x":00.5})"), false},
      {"number with a bare point", answer(R"({"history":[],"x":1.})"), false},
      {"number with a bare exponent", answer(R"({"history":[],"x":1e})"), false},
      {"number with a plus sign", answer(R"({"history":[],"x":+1})"), false},
      {"number beyond a double", answer(R"({"history":[],"x":1e400})"), false},
      {"trailing comma", answer(R"({"history":[1,],"x":1})"), false},
      {"missing colon", answer(R"({"history" [1]})"), false},
      {"text after the value", answer(R"({"history":[]} x)"), false},
      {"two values", answer(R"({"history":[]}{})"), false},
      {"bad literal", answer(R"({"history":[tru]})"), false},
      {"unclosed object", answer(R"({"history":[])"), false},
      {"empty text", answer(""), false},
      {"text a plain string", answer(R"("history")"), true},
      {"text a number", answer("12"), true},
      // The message around the text, with the escapes a JSON writer may use.
      {"escapes elsewhere in the message",
       R"({"id":"a\\b\/c\n\"","result":{"isError":false,"content":[{"text":"{\"history\":[]}","type":"text"}]}})",
       true},
      {"quote written as \\u in the text",
       R"({"result":{"content":[{"type":"text","text":"{\u0022history\u0022:[]}"}]}})", true},
      {"slash escaped in the text",
       R"({"result":{"content":[{"type":"text","text":"{\"history\":[],\"x\":\"a\/b\"}"}]}})",
       true},
      {"\\u in a key of the message",
       R"({"res\u0075lt":{"content":[{"type":"text","text":"{}"}]}})", true},
      {"repeated text and type",
       R"({"result":{"content":[{"type":"image","text":"{}","text":"{\"history\":[]}","type":"text"}]}})",
       true},
      {"repeated content, the last without text",
       R"({"result":{"content":[{"type":"text","text":"{}"}],"content":[]}})", false},
      {"isError repeated, the last false",
       R"({"result":{"isError":true,"isError":false,"content":[{"type":"text","text":"{}"}]}})",
       true},
      {"isError not a bool", R"({"result":{"isError":1,"content":[{"type":"text","text":"{}"}]}})",
       true},
      {"message with text after it", answer("{}") + "x", false},
      {"message with a control character",
       "{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\x01}\"}]}}", false},
      {"message not UTF-8",
       "{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{}\"}]},\"x\":\"\xFF\"}", false},
      {"text cut by a quote", R"({"result":{"content":[{"type":"text","text":"{"history":[]}"}]}})",
       false},
  };
  for (const auto& c : cases) {
    const auto direct = fast_chart_history(c.message);
    EXPECT_EQ(direct.has_value(), c.direct) << c.name;
    if (!direct) continue;
    std::string error;
    const auto slow = general(c.message, &error);
    ASSERT_TRUE(slow.has_value()) << c.name << ": " << error;
    expect_same(*direct, *slow, c.name);
  }
  // What the direct reader leaves, the general path still refuses as before.
  std::string error;
  EXPECT_FALSE(general(answer(nested(MAX_JSON_DEPTH + 1)), &error));
  EXPECT_EQ(error, "bad tool result");
  EXPECT_FALSE(
      general(R"({"result":{"content":[]},"x":)" + nested(MAX_JSON_DEPTH + 1) + "}", &error));
  EXPECT_EQ(error, "message");
}

// The page's text of the bars, written directly, against the general writer: the same
// bytes for short decimals (the quick path), the doubles beside them, and the rest.
TEST(ChartHistoryText, BarsTextEqualsTheGeneralWriter) {
  const double values[] = {0.0,
                           1.0,
                           0.1,
                           0.3,
                           1.08345,
                           1.005,
                           2.675,
                           4.35,
                           0.30000000000000004,
                           0x1p-10,
                           0x1p-11,
                           0.00098,
                           0.001,
                           0.0001,
                           1e-5,
                           12.5,
                           1000.0,
                           123456789012345.0,
                           99999999999999.98,
                           999999999999999.0,
                           1e15,
                           0x1p52,
                           1e21,
                           1e23,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> all;
  for (double v : values) {
    for (double x : {v, -v}) {
      all.push_back(x);
      double up = x, down = x;
      for (int i = 0; i < 3; ++i) {
        up = std::nextafter(up, std::numeric_limits<double>::infinity());
        down = std::nextafter(down, -std::numeric_limits<double>::infinity());
        all.push_back(up);
        all.push_back(down);
      }
    }
  }
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double v = all[i];
    std::string text;
    append_json_number(text, v);
    EXPECT_EQ(text, to_json_text(Json(v))) << std::hexfloat << v;
    const double w = all[(i + 1) % all.size()];
    bars.push_back(Bar{static_cast<std::int64_t>(i) * -7919, v, w, -v, -w, v});
  }
  EXPECT_EQ(bars_json_text(bars), to_json_text(bars_to_json(bars)));
  EXPECT_EQ(bars_json_text({}), to_json_text(bars_to_json({})));
}

}  // namespace
}  // namespace kr
