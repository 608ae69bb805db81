#include "mt5/mt5_credentials.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "mt5/mcp_client.hpp"
#include "support/heap_watch.hpp"

namespace kr {
namespace {

// A 64-character bare key; the white space around it in the first case is trimmed.
const std::string HEX64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The address a bare key is given, and the accepted address used throughout.
const std::string URL = "http://127.0.0.1:22346/mcp";

struct CredCase {
  const char* name;
  std::string text;
  // nullopt means the text yields no credentials.
  std::optional<Mt5Credentials> want;
};

TEST(ParseMt5Credentials, Cases) {
  // Uses every key character the cases rely on: letters, digits and . _ ~ + / = -.
  const std::string key = "k3y.Value_~+/=-";
  // For bare keys, 19 characters are too few and 20 enough, while a leading "http" in any case, a
  // colon or a non-ASCII byte stops the text from being a bare key. Addressed texts accept a
  // no-break or ideographic space after Bearer. The key stops at its first non-key character, and
  // the address stops at a closing parenthesis or no-break space. A trailing full stop, an extra
  // path, a query, https or a capital scheme is refused.
  const CredCase cases[] = {
      {"bare key with white space around", " \n\t" + HEX64 + " \r\n", Mt5Credentials{URL, HEX64}},
      {"bare key of 19", std::string(19, 'a'), std::nullopt},
      {"bare key of 20", std::string(20, 'a'), Mt5Credentials{URL, std::string(20, 'a')}},
      {"bare key beginning with hTtP", "hTtP" + std::string(20, 'x'), std::nullopt},
      {"bare key with a colon", "abc:" + std::string(20, 'x'), std::nullopt},
      {"bare key with a non-ASCII letter", "\xC3\xA9" + std::string(20, 'x'), std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \xC2\xA0\n", std::nullopt},
      {"address then Authorization line", "URL: " + URL + "\nAuthorization: Bearer " + key + "\n",
       Mt5Credentials{URL, key}},
      {"quoted configuration block",
       "{\"url\": \"" + URL + "\", \"headers\": {\"Authorization\": \"Bearer " + key + "\"}}",
       Mt5Credentials{URL, key}},
      {"localhost", "http://localhost:22346/mcp Bearer abc",
       Mt5Credentials{"http://localhost:22346/mcp", "abc"}},
      {"other port first", "http://127.0.0.1:8080/mcp Bearer first\n" + URL + " Bearer second",
       Mt5Credentials{URL, "second"}},
      {"second address before the key, second refused",
       URL + " http://127.0.0.1:8080/mcp Bearer abc", std::nullopt},
      {"second address before the key, second accepted",
       URL + " http://localhost:22346/mcp Bearer abc",
       Mt5Credentials{"http://localhost:22346/mcp", "abc"}},
      {"Bearer before the address only", "Bearer abc " + URL, std::nullopt},
      {"Bearer glued to a key character", URL + " Bearerabc", std::nullopt},
      {"Bearer glued to a colon", URL + " Bearer: abc", std::nullopt},
      {"first Bearer glued, second good", URL + " Bearerx Bearer good",
       Mt5Credentials{URL, "good"}},
      {"lower-case bearer", URL + " bearer abc", std::nullopt},
      {"no-break space after Bearer",
       URL + " Bearer\xC2\xA0"
             "abc",
       Mt5Credentials{URL, "abc"}},
      {"ideographic space after Bearer",
       URL + " Bearer\xE3\x80\x80"
             "abc",
       Mt5Credentials{URL, "abc"}},
      {"address ending in a full stop", URL + ". Bearer abc", std::nullopt},
      {"path after /mcp", URL + "/x Bearer abc", std::nullopt},
      {"query string", URL + "?a=1 Bearer abc", std::nullopt},
      {"https scheme", "https://127.0.0.1:22346/mcp Bearer abc", std::nullopt},
      {"capital scheme", "HTTP://127.0.0.1:22346/mcp Bearer abc", std::nullopt},
      {"key ends at a non-key character",
       URL + " Bearer ab\xC3\xA9"
             "cd",
       Mt5Credentials{URL, "ab"}},
      {"address ends at a closing parenthesis", "(" + URL + ") Bearer abc",
       Mt5Credentials{URL, "abc"}},
      {"address ends at a no-break space",
       URL + "\xC2\xA0"
             "Bearer abc",
       Mt5Credentials{URL, "abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mt5_credentials(c.text), c.want) << c.name;
}

// The bad bytes come where the parse looks ahead: 0xFF right after Bearer, and multi-byte
// sequences cut short before a space and at the very end. The parse must return no credentials
// here rather than fail.
TEST(ParseMt5Credentials, InvalidUtf8NeverCrashes) {
  const std::string text = URL +
                           " Bearer\xFF"
                           "abc \xC3 Bearer \xE2\x82 zz \xF0\x9F\x98";
  EXPECT_EQ(parse_mt5_credentials(text), std::nullopt);
}

// Texts of megabytes are joined here rather than summed with operator+ inside a table:
// GCC 12 at -O2 takes a moved-from sum for a short string and warns that copying its
// inline buffer would overrun the table (-Warray-bounds).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) out += part;
  return out;
}

// Pastes of megabytes: the answer comes in one walk through the text, whatever it holds.
TEST(ParseMt5Credentials, LargePastes) {
  const std::string mb(1u << 20, 'x');
  const std::string ten_mb_key(10u << 20, 'k');
  // An accepted address with no key of its own, then another port's address and key.
  const std::string other = URL + "\nhttp://127.0.0.1:8080/mcp\nAuthorization: Bearer other\n";
  // Repeats `other` past 1.4 MB, about 17,000 times. Every key in it follows the 8080 address, so
  // none pairs with the accepted address just before it.
  std::string alternating;
  while (alternating.size() < 1'400'000) alternating += other;
  std::string addresses_only;
  while (addresses_only.size() < 1'400'000) addresses_only += URL + "\n";
  std::string bearers_only;
  while (bearers_only.size() < 1'400'000) bearers_only += "Bearer ";
  // Three MiB each of spaces, line breaks and tabs, used as padding before and after the address.
  const std::string spaces(3u << 20, ' '), breaks(3u << 20, '\n'), tabs(3u << 20, '\t');
  // In "keys after the address", the first Bearer takes the next word, itself "Bearer", as its
  // key. The megabyte-key and 10 MB bare-key cases accept keys of any length shown.
  const CredCase cases[] = {
      {"10 MB without a key", join({std::string(10u << 20, 'x'), " !"}), std::nullopt},
      {"10 MB bare key", join({" ", ten_mb_key, "\n"}), Mt5Credentials{URL, ten_mb_key}},
      {"alternating addresses and keys, the good one last",
       join({alternating, URL, "\nAuthorization: Bearer good\n"}), Mt5Credentials{URL, "good"}},
      {"the good one first, then alternating", join({URL, " Bearer good\n", alternating}),
       Mt5Credentials{URL, "good"}},
      {"alternating addresses and keys only", alternating, std::nullopt},
      {"addresses without a key", addresses_only, std::nullopt},
      {"keys without an address", bearers_only, std::nullopt},
      {"keys after the address, each the next one's word", join({URL, " ", bearers_only, "k"}),
       Mt5Credentials{URL, "Bearer"}},
      {"a 10 MB address", join({"http://", std::string(10u << 20, 'a'), " Bearer abc"}),
       std::nullopt},
      {"addresses glued together", join({URL, std::string(1u << 20, '/'), "http://", mb}),
       std::nullopt},
      {"megabytes of white space between address and key",
       join({spaces, URL, breaks, "Bearer", tabs, "k3y"}), Mt5Credentials{URL, "k3y"}},
      {"a megabyte key", join({URL, " Bearer ", mb}), Mt5Credentials{URL, mb}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mt5_credentials(c.text), c.want) << c.name;
}

// A 10 MB paste costs the parse no more memory than the text itself (the answer's copy
// of a bare key); it keeps nothing per character.
TEST(ParseMt5Credentials, TenMegabytePasteWithinMemory) {
  // The block puts 10 MiB of spaces between the address and a 64-character key, so its answer is
  // small. The bare 10 MiB key's answer must copy the key, which the 4096-byte slack above the
  // text's size still allows.
  const std::string block = "URL: " + URL + "\n" + std::string(10u << 20, ' ') +
                            "Authorization: Bearer " + std::string(64, 'k') + "\n";
  const std::string bare = std::string(10u << 20, 'k');
  for (const std::string* text : {&block, &bare}) {
    long long peak = 0;
    {
      // Records the heap's peak while in scope, so the peak is read before the scope ends.
      test::HeapWatch watch;
      EXPECT_TRUE(parse_mt5_credentials(*text).has_value());
      peak = watch.peak_bytes();
    }
    EXPECT_LE(peak, static_cast<long long>(text->size()) + 4096) << text->size();
  }
}

TEST(McpUrlPort, Cases) {
  const struct {
    const char* url;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"http://127.0.0.1:22346/mcp", 22346},
      {"http://localhost:8080/mcp", 8080},
      {"http://127.0.0.1:+22346/mcp", 22346},
      {"http://127.0.0.1:022346/mcp", 22346},
      {"http://127.0.0.1:0/mcp", 0},
      {"http://127.0.0.1:65535/mcp", 65535},
      {"http://127.0.0.1:65536/mcp", std::nullopt},
      {"http://127.0.0.1:/mcp", std::nullopt},
      {"http://127.0.0.1:+/mcp", std::nullopt},
      {"http://127.0.0.1:-1/mcp", std::nullopt},
      {"http://127.0.0.1:1/2/mcp", std::nullopt},
      {"http://127.0.0.2:22346/mcp", std::nullopt},
      {"http://LOCALHOST:22346/mcp", std::nullopt},
      {"https://127.0.0.1:22346/mcp", std::nullopt},
      {"http://127.0.0.1:22346/mcp/", std::nullopt},
      {"http://127.0.0.1:99999999999999999999/mcp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_url_port(c.url), c.want) << c.url;
}

TEST(Mt5ClientNew, AcceptsAnyPortAndRefusesOtherHosts) {
  EXPECT_TRUE(Mt5Client::create("http://localhost:8080/mcp", "k").has_value());
  const auto bad = Mt5Client::create("http://127.0.0.2:22346/mcp", "k");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "MT5 MCP url must be http://127.0.0.1:<port>/mcp");
}

}  // namespace
}  // namespace kr
