#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 40; ++n) {
    const auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, KnownValues) {
  EXPECT_EQ(base64_encode(as_bytes("")), "");
  EXPECT_EQ(base64_encode(as_bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(as_bytes("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_encode(as_bytes("foob")), "Zm9vYg");
}

TEST(Base64, StrictDecodeRefuses) {
  const char* refused[] = {
      "Zg",      // padding missing
      "Zg=",     // length not a multiple of four
      "Zg===",   // extra padding
      "Zm9v\n",  // line break
      "Zm 9v",   // white space
      "Zh==",    // left-over bits not zero
      "Zm9=",    // left-over bits not zero
      "Z===",    // too much padding
      "====",
      "Zg==Zm9v",  // padding in the middle
      "Zm9v-_8=",  // URL alphabet
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  EXPECT_TRUE(base64_decode("").has_value());
}

TEST(Utf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"Tiếng Việt", true},
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"\x80", false},
      // Long ASCII runs around the bytes that matter, inside and across eight-byte words.
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef\xFF"
       "0123456789",
       false},
      {"0123456\xC3\xA9"
       "789abcdef",
       true},                  // a character across two words
      {"0123456\xC3", false},  // truncated at a word's end
      {"01234567\xE1\xBA\xBF"
       "89abcdef",
       true},
      {"0123456789abcdef0123456\xED\xA0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(UnicodeSpace, TrimAndDropTable) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::string_view dropped;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"\xE2\x80\x83 a b\xC2\xA0\xE3\x80\x80", "a b", "ab"},
      {"\xE2\x80\xA8"
       "a\xC2\x85"
       "b\xE1\x9A\x80",
       "a\xC2\x85"
       "b",
       "ab"},
      // Not white space: a zero-width space, and the overlong forms of " " and U+00A0.
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},
      {"\xC0\xA0x\xE0\x82\xA0", "\xC0\xA0x\xE0\x82\xA0", "\xC0\xA0x\xE0\x82\xA0"},
      // A stray continuation byte before a trailing space stays, the space goes.
      {"a\x80 ", "a\x80", "a\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(drop_unicode_space(c.text), c.dropped) << c.text;
  }
}

TEST(Utf8, FirstCharsCountsCharacters) {
  EXPECT_EQ(first_chars("h\xE1\xBB\x85llo", 2), "h\xE1\xBB\x85");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(first_chars("\xFF\xFE"
                        "a",
                        2),
            "\xFF\xFE");  // a bad byte is one character
}

TEST(Hex, LowerCaseHighDigitFirst) {
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

}  // namespace
}  // namespace kr
