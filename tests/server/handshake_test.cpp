/*
 * Tests for the check that decides whether an upgrade request may become a chart page, for the
 * refusal response, and for the reduction of a request target to its path and query. Each case
 * builds a request from a target and optional Host and Origin fields, then runs check_page_request
 * against a BridgeState holding the token, the port and any extra origins. An accepted request
 * gives a value; a refused one gives an error response whose status is 404 for a wrong path and
 * 403 for everything else.
 */
#include "server/handshake.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"

namespace kr {
namespace {

constexpr char TOKEN[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char EXTRA[] = "http://127.0.0.1:8080";

// A request to check; `status` is 0 when it must be accepted, else the refusal status expected.
struct Case {
  const char* name;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  int status;  // 0: accepted
};

std::string tok(std::string_view t = TOKEN) { return std::string(t); }

// An absent host or origin leaves that header field out entirely, which differs from sending it
// empty.
PageRequest make_request(const Case& c) {
  PageRequest req;
  req.method(boost::beast::http::verb::get);
  req.version(11);
  req.target(c.target);
  if (c.host) req.set("Host", *c.host);
  if (c.origin) req.set("Origin", *c.origin);
  return req;
}

TEST(CheckPageRequest, Matrix) {
  const std::string origin = settings::CHART_ORIGIN;
  const std::string host = "127.0.0.1:47219";
  std::string upper_origin = origin;
  // Bytes are upper-cased through unsigned char so that bytes above 127 do not reach toupper as
  // negative values.
  for (auto& c : upper_origin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The short token drops its first byte; `last_differs` keeps the full length but changes the
  // final byte, so a check that compared only lengths or stopped early would let it through.
  std::string short_tok = tok().substr(1);
  std::string last_differs = tok();
  last_differs.back() = 'x';

  const Case cases[] = {
      {"v1 passes", "/v1?t=" + tok(), host, origin, 0},
      {"v1 slash passes", "/v1/?t=" + tok(), host, origin, 0},
      {"longer v1 path passes", "/v1abc/x?t=" + tok(), host, origin, 0},
      {"absolute target", "http://127.0.0.1:47219/v1?t=" + tok(), host, origin, 0},
      {"root path", "/?t=" + tok(), host, origin, 404},
      {"upper-case V", "/V1?t=" + tok(), host, origin, 404},
      {"other version", "/v2?t=" + tok(), host, origin, 404},
      {"v1 further on", "/x/v1?t=" + tok(), host, origin, 404},
      {"path checked before host", "/", std::nullopt, std::nullopt, 404},
      {"localhost host", "/v1?t=" + tok(), "localhost:47219", origin, 0},
      {"upper-case host", "/v1?t=" + tok(), "LOCALHOST:47219", origin, 403},
      {"host without port", "/v1?t=" + tok(), "localhost", origin, 403},
      {"port with leading zero", "/v1?t=" + tok(), "127.0.0.1:047219", origin, 403},
      {"ipv6 host", "/v1?t=" + tok(), "[::1]:47219", origin, 403},
      {"missing host", "/v1?t=" + tok(), std::nullopt, origin, 403},
      {"host with a control byte", "/v1?t=" + tok(), "127.0.0.1:47219\x01", origin, 403},
      {"missing origin", "/v1?t=" + tok(), host, std::nullopt, 403},
      {"origin with slash", "/v1?t=" + tok(), host, origin + "/", 403},
      {"origin upper case", "/v1?t=" + tok(), host, upper_origin, 403},
      {"extra origin", "/v1?t=" + tok(), host, EXTRA, 0},
      {"other origin", "/v1?t=" + tok(), host, "http://127.0.0.1:8081", 403},
      {"origin with non-ascii byte", "/v1?t=" + tok(), host, origin + "\xC3\xA9", 403},
      {"no query", "/v1", host, origin, 403},
      {"other parameter first", "/v1?a=1&t=" + tok(), host, origin, 0},
      {"empty pieces", "/v1?&&t=" + tok() + "&", host, origin, 0},
      {"first t= decides", "/v1?t=wrong&t=" + tok(), host, origin, 403},
      {"upper-case T", "/v1?T=" + tok(), host, origin, 403},
      {"one byte shorter", "/v1?t=" + short_tok, host, origin, 403},
      {"one byte longer", "/v1?t=" + tok() + "0", host, origin, 403},
      {"last byte differs", "/v1?t=" + last_differs, host, origin, 403},
      {"percent-encoded not decoded", "/v1?t=%30" + tok().substr(1), host, origin, 403},
      {"no t piece", "/v1?x=" + tok(), host, origin, 403},
  };

  BridgeState bridge;
  bridge.token = TOKEN;
  bridge.port = 47219;
  bridge.extra_origins = {EXTRA};
  for (const auto& c : cases) {
    auto got = check_page_request(make_request(c), bridge);
    if (c.status == 0) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      // ASSERT rather than EXPECT, so that error() is never read from an accepted result.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().result_int(), static_cast<unsigned>(c.status)) << c.name;
    }
  }
}

// With no extra_origins set, only the chart origin is accepted.
TEST(CheckPageRequest, OnlyChartOriginWithoutExtra) {
  BridgeState bridge;
  bridge.token = TOKEN;
  bridge.port = 47219;
  Case ok{"", "/v1?t=" + tok(), "127.0.0.1:47219", settings::CHART_ORIGIN, 0};
  Case extra{"", "/v1?t=" + tok(), "127.0.0.1:47219", EXTRA, 403};
  EXPECT_TRUE(check_page_request(make_request(ok), bridge).has_value());
  EXPECT_FALSE(check_page_request(make_request(extra), bridge).has_value());
}

// The token is left empty, so the request's empty `t=` equals it, yet it is still refused with
// 403.
TEST(CheckPageRequest, EmptyTokenRefusesEveryone) {
  BridgeState bridge;
  bridge.port = 47219;
  Case empty{"", "/v1?t=", "127.0.0.1:47219", settings::CHART_ORIGIN, 0};
  auto got = check_page_request(make_request(empty), bridge);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().result_int(), 403u);
}

// With port 0, only a Host naming port 0 matches; the real port 47219 is refused.
TEST(CheckPageRequest, PortZeroRefusesEveryPage) {
  BridgeState bridge;
  bridge.token = TOKEN;
  bridge.port = 0;
  Case c{"", "/v1?t=" + tok(), "127.0.0.1:0", settings::CHART_ORIGIN, 0};
  EXPECT_TRUE(check_page_request(make_request(c), bridge).has_value());
  c.host = "127.0.0.1:47219";
  EXPECT_FALSE(check_page_request(make_request(c), bridge).has_value());
}

// Both statuses carry the same body, "forbidden".
TEST(RefusalResponse, ExactBytes) {
  EXPECT_EQ(refusal_bytes(refusal_response(403)), "HTTP/1.1 403 Forbidden\r\n\r\nforbidden");
  EXPECT_EQ(refusal_bytes(refusal_response(404)), "HTTP/1.1 404 Not Found\r\n\r\nforbidden");
  const auto refusal = refusal_response(403);
  EXPECT_EQ(refusal.begin(), refusal.end());  // no header fields at all
}

// An origin-form target passes through unchanged; an absolute one is cut to its path and query,
// with "/" when it has no path; "*" and "" give an empty result.
TEST(RequestPathAndQuery, Forms) {
  EXPECT_EQ(request_path_and_query("/v1?t=a"), "/v1?t=a");
  EXPECT_EQ(request_path_and_query("http://h:1"), "/");
  EXPECT_EQ(request_path_and_query("http://h:1?t=a"), "/?t=a");
  EXPECT_EQ(request_path_and_query("http://h:1/v1/x?t=a&b"), "/v1/x?t=a&b");
  EXPECT_EQ(request_path_and_query("*"), "");
  EXPECT_EQ(request_path_and_query(""), "");
}

}  // namespace
}  // namespace kr
