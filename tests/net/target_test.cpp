/*
 * Checks parse_target, which splits a URL into a TLS flag, host, Host header value, port and path,
 * using the scheme table the caller passes. HTTP is the table for web URLs: http on 80 without
 * TLS, https on 443 with TLS. The tests cover accepted forms with their derived fields, refused
 * forms, and a table that admits only wss.
 */
#include "net/target.hpp"

#include <gtest/gtest.h>

namespace kr::net {
namespace {

// Each Scheme entry is a name, a TLS flag and a default port, in that order.
const std::initializer_list<Scheme> HTTP = {{"http", false, 80}, {"https", true, 443}};

TEST(ParseTarget, TheAddressesClientsUse) {
  // host is the bare name or address, without IPv6 brackets. host_header keeps the brackets and
  // adds the port only when it differs from the scheme's default, e.g. [::1]:9000, but [::1] alone
  // on 443.
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* host_header;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8123/mcp", false, "127.0.0.1", "127.0.0.1:8123", 8123, "/mcp"},
      {"https://api.broker.test/v1/x?a=1&b=%20", true, "api.broker.test", "api.broker.test", 443,
       "/v1/x?a=1&b=%20"},
      {"https://api.broker.test:8443", true, "api.broker.test", "api.broker.test:8443", 8443, "/"},
      // The scheme's own port is not repeated in Host, and an empty port is that port.
      {"http://h:80/", false, "h", "h", 80, "/"},
      {"http://h:/p", false, "h", "h", 80, "/p"},
      {"http://h:0080/", false, "h", "h", 80, "/"},
      {"http://[::1]:9000/x", false, "::1", "[::1]:9000", 9000, "/x"},
      {"https://[::1]/", true, "::1", "[::1]", 443, "/"},
      {"http://h/p#fragment", false, "h", "h", 80, "/p"},
      {"http://user:secret@h:81/", false, "h", "h:81", 81, "/"},
  };
  for (const auto& c : cases) {
    const auto t = parse_target(c.url, HTTP);
    ASSERT_TRUE(t.has_value()) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
}

// Refused: schemes outside the table, text that is not a URL, an empty host, port 0 or above
// 65535, a percent-encoded NUL in the host, and a relative path.
TEST(ParseTarget, RefusedAddresses) {
  for (const char* url :
       {"ftp://h/", "wss://h/", "not a url", "http:///x", "http://h:0/", "http://h:65536/",
        "http://h:99999/", "http://h%00.evil.test/", "/relative"}) {
    EXPECT_FALSE(parse_target(url, HTTP).has_value()) << url;
  }
}

TEST(ParseTarget, TheCallerSaysWhichSchemesAndPorts) {
  // With only wss listed, its port 9443 is the default, so Host omits it; https fails because this
  // table does not list it.
  const auto t = parse_target("wss://trade.broker.test/ws", {{"wss", true, 9443}});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->tls);
  EXPECT_EQ(t->port, 9443);
  EXPECT_EQ(t->host_header, "trade.broker.test");
  EXPECT_FALSE(parse_target("https://trade.broker.test/ws", {{"wss", true, 9443}}).has_value());
}

}  // namespace
}  // namespace kr::net
