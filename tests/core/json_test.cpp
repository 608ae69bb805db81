// The one JSON reader for what peers send: its nesting limit; the integer member readers;
// the writers that append in place: strings and numbers.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/json_write.hpp"

namespace kr {
namespace {

// `depth` arrays inside each other, innermost empty.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...{}...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

TEST(JsonReader, NestingUpToTheLimitIsRead) {
  ASSERT_EQ(MAX_JSON_DEPTH, 256u);
  for (const auto& text : {nested_arrays(MAX_JSON_DEPTH), nested_objects(MAX_JSON_DEPTH),
                           R"({"a":[)" + nested_objects(MAX_JSON_DEPTH - 2) + "]}"}) {
    auto value = parse_json(text);
    ASSERT_TRUE(value.has_value()) << text.size();
    EXPECT_EQ(to_json_text(*value), text);
  }
  // Brackets inside strings are text, not nesting.
  const std::string in_string = "[\"" + std::string(10'000, '[') + "\"]";
  EXPECT_TRUE(parse_json(in_string).has_value());
  const std::string escaped = "[\"\\\"" + std::string(1'000, '{') + "\"]";
  EXPECT_TRUE(parse_json(escaped).has_value());
}

TEST(JsonReader, DeeperInputIsNotJson) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays one past", nested_arrays(MAX_JSON_DEPTH + 1)},
      {"objects one past", nested_objects(MAX_JSON_DEPTH + 1)},
      {"mixed one past", R"({"a":[)" + nested_objects(MAX_JSON_DEPTH - 1) + "]}"},
      // Deep enough to end any thread that copies, dumps or frees it recursively.
      {"a million arrays", nested_arrays(1'000'000)},
      {"a million opened, never closed", std::string(1'000'000, '[')},
      {"deep under another member", R"({"op":"x","p":)" + nested_arrays(500'000) + "}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_json(c.text).has_value()) << c.name;
}

// nlohmann would end the text at a NUL and skip a leading byte-order mark.
TEST(JsonReader, NulAndByteOrderMarkAreNotJson) {
  using namespace std::string_literals;
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string text;
    bool json;
  } cases[] = {
      {"NUL after the value", "{\"a\":1}\0"s, false},
      {"NUL and more after the value", "{\"a\":1}\0{\"b\":"s, false},
      {"NUL before the value", "\0{}"s, false},
      {"NUL between tokens", "[1,\0 2]"s, false},
      {"NUL inside a string", "[\"a\0b\"]"s, false},
      {"NUL escaped", R"(["a\u0000b"])", true},
      {"byte-order mark", bom + "{}", false},
      {"byte-order mark before a number", bom + "1", false},
      {"byte-order mark after white space", " " + bom + "{}", false},
      {"byte-order mark inside a string", "[\"" + bom + "\"]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.json) << c.name;
  EXPECT_EQ(parse_json(R"(["a\u0000b"])")->at(0), "a\0b"s);
}

// What a peer may write for an integer field, and what each reader makes of it.
TEST(JsonMembers, IntegerFieldsTakeOnlyIntegersThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> as_unsigned;
    std::optional<std::int64_t> as_signed;
  } cases[] = {
      {R"({"v":0})", 0, 0},
      {R"({"v":60})", 60, 60},
      {R"({"v":-1})", std::nullopt, -1},
      {R"({"v":-9223372036854775808})", std::nullopt, INT64_MIN},
      {R"({"v":9223372036854775807})", 9223372036854775807ULL, INT64_MAX},
      {R"({"v":9223372036854775808})", 9223372036854775808ULL, std::nullopt},
      {R"({"v":18446744073709551615})", UINT64_MAX, std::nullopt},
      {R"({"v":60.0})", std::nullopt, std::nullopt},
      {R"({"v":6e1})", std::nullopt, std::nullopt},
      {R"({"v":"60"})", std::nullopt, std::nullopt},
      {R"({"v":true})", std::nullopt, std::nullopt},
      {R"({"v":null})", std::nullopt, std::nullopt},
      {R"({"w":60})", std::nullopt, std::nullopt},
      {R"([60])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(json_unsigned_member(*value, "v"), c.as_unsigned) << c.text;
    EXPECT_EQ(json_signed_member(*value, "v"), c.as_signed) << c.text;
  }
}

TEST(JsonWriter, StringEscapes) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"EXNESS:XAUUSD", R"("EXNESS:XAUUSD")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t\x01\x1f\x7f \0 end"s, R"("\b\f\n\r\t\u0001\u001f)"
                                         "\x7f"
                                         R"( \u0000 end")"},
      {"\xc3\xa9 \xe3\x80\x80 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe3\x80\x80 \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 are replaced, so writing never fails.
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "[" + c.written) << c.written;
    EXPECT_EQ(to_json_text(Json(c.text)), c.written);
  }
}

// The writer writes every string and every value byte for byte as nlohmann's own writer
// (with U+FFFD for what is not UTF-8) does.
std::string nlohmann_text(const auto& value) {
  return value.dump(-1, ' ', false, std::remove_cvref_t<decltype(value)>::error_handler_t::replace);
}

TEST(JsonWriter, StringsAsNlohmannWritesThem) {
  const auto check = [](const std::string& text) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, nlohmann_text(Json(text))) << testing::PrintToString(text);
  };
  // Every text of one and two bytes; three and four of the bytes where UTF-8's rules
  // change (escapes, continuation ranges, first bytes of each length and their limits).
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char edges[] = {0x00, 0x09, 0x1F, '"',  '\\', 'a',  0x7F, 0x80, 0x8F,
                                 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check(three);
        for (unsigned char d : edges) check(three + static_cast<char>(d));
      }
  check("\xF0\x9F\x98\x80 \xEF\xBF\xBD \xE2\x82 \xED\xA0\x80\xF4\x90\x80\x80" +
        std::string(600, '"'));
}

TEST(JsonWriter, ValuesAsNlohmannWritesThem) {
  const Json values[] = {
      nullptr,
      true,
      Json::object(),
      Json::array(),
      Json::parse(R"({"b":[1,-2,{"d":null,"c":false}],"a":"x\u0001\u00e9","":{}})"),
      Json::parse(R"([18446744073709551615,-9223372036854775808,0,-0,-0.0,1e300])"),
      Json::array({2.0, -0.0, 0.1, 1e21, 1e15, 1e16, 1.1e-7, 1e-5, 0.0001, 5e-324, 123456.789012345,
                   std::numeric_limits<double>::quiet_NaN(),
                   -std::numeric_limits<double>::infinity()}),
      Json::object({{"bad \xFF key", "bad \xE2\x82 value"}}),
  };
  for (const Json& value : values) EXPECT_EQ(to_json_text(value), nlohmann_text(value));
  // Keys in the order the value keeps them.
  OrderedJson ordered = {{"z", 1}, {"a", {{"y", 2.5}, {"b", "t"}}}};
  std::string out = "x";
  append_json_text(out, ordered);
  EXPECT_EQ(out, "x" + nlohmann_text(ordered));
  EXPECT_EQ(out, R"(x{"z":1,"a":{"y":2.5,"b":"t"}})");
}

// The shortest text that reads back to the same double; NaN and infinities as null.
TEST(JsonWriter, Numbers) {
  const struct {
    double value;
    std::string written;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.08345, "1.08345"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789012345, "123456.789012345"},
      {1e21, "1e+21"},
      {1.1e-7, "1.1e-07"},
      {5e-324, "5e-324"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_number(out, c.value);
    EXPECT_EQ(out, c.written);
    if (!std::isfinite(c.value)) continue;
    // Read as a double, as a page reads it (a reader that keeps integers apart takes
    // "-0" for the integer 0).
    double back = 1;
    const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == out.data() + out.size()) << out;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(c.value)) << out;
    EXPECT_TRUE(parse_json(out)) << out;
  }
  std::string out;
  append_json_integer(out, INT64_MIN);
  EXPECT_EQ(out, "-9223372036854775808");
}

}  // namespace
}  // namespace kr
