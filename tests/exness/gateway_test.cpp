#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "exness/exness_client.hpp"
#include "exness/exness_source.hpp"

namespace kr {
namespace {

const std::string D = settings::BROKER_API_DOMAIN;

TEST(Gateway, Normalize) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", settings::DEFAULT_GATEWAY},
      {" \t\xC2\xA0\n", settings::DEFAULT_GATEWAY},
      {"///", settings::DEFAULT_GATEWAY},
      {"https://a." + D + "/", "https://a." + D},
      {"  http://a." + D + "///  ", "https://a." + D},
      {"http://http://a." + D, "https://a." + D},
      {"a." + D, "https://a." + D},
      {"HTTPS://a." + D, "https://HTTPS://a." + D},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_gateway(c.in), c.want) << c.in;
  EXPECT_TRUE(is_broker_url(normalize_gateway("")));
  EXPECT_FALSE(is_broker_url(normalize_gateway("HTTPS://a." + D)));
}

TEST(Gateway, IsBrokerUrl) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://" + D, true},
      {"https://" + D + "/", true},
      {"https://a." + D, true},
      {"https://api.trade-1." + D + "/base/v_2.x", true},
      {"https://." + D, false},
      {"https://evil" + D, false},
      {"https://" + D + ".evil.org", false},
      {"https://a." + D + ":443", false},
      {"https://A." + D, false},
      {"https://a." + D + "/x?y=1", false},
      {"https://a." + D + "/x#y", false},
      {"https://a." + D + "/x%2e", false},
      {"https://a." + D + "/a/../b", false},
      {"https://a." + D + "/a..b", false},
      {"https://user@a." + D, false},
      {"http://a." + D, false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_broker_url(c.url), c.want) << c.url;
}

TEST(Gateway, AllowedPaths) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/v1/trading/access-point?account_id=1", true},
      {"v1/trading/access-point", true},
      {"///v1/trading/access-point", true},
      {"/v1/trading/access-point/", false},
      {"/v1/market-data/accounts//candles", true},
      {"/v1/market-data/accounts/7/candles?anything=/../x", true},
      {"/v1/configuration/accounts/7/instruments", true},
      {"/v1/server-events/accounts/7/ws/ticks", true},
      {"/v1/market-data/accounts/7/8/candles", false},
      {"/v1/trading/orders", false},
      {"/v2/trading/access-point", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_path(c.path), c.want) << c.path;
}

TEST(Gateway, WithPortAndFromTime) {
  EXPECT_EQ(with_port("https://a.b/x", 443), "https://a.b/x");
  EXPECT_EQ(with_port("https://a.b/x", 8443), "https://a.b:8443/x");
  EXPECT_EQ(with_port("https://a.b", 8443), "https://a.b:8443");
  EXPECT_EQ(format_from_time(1709622489999), "2024-03-05T07:08:09Z");
  EXPECT_EQ(format_from_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_from_time(-1), "1969-12-31T23:59:59Z");
}

TEST(Candles, Items) {
  const Json prices = {{"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}};
  Json with_bid = {{"time", "2024-03-05T07:08:00Z"}, {"bid", prices}, {"volume", -3}};
  Json flat = prices;
  flat["time"] = "2024-03-05T07:08:00Z";
  Json bid_number = with_bid;
  bid_number["bid"] = 1.2;
  Json no_volume = flat;
  Json string_price = flat;
  string_price["open"] = "1";
  Json bad_time = flat;
  bad_time["time"] = "2024-03-05T07:08:00";
  Json volume_in_bid = with_bid;
  volume_in_bid.erase("volume");
  volume_in_bid["bid"]["volume"] = 7;
  const Json reply = {
      {"candles",
       {with_bid, flat, bid_number, no_volume, string_price, bad_time, 5, volume_in_bid}}};
  const auto bars = parse_candles(reply);
  ASSERT_EQ(bars.size(), 4u);
  for (const Bar& b : bars) {
    EXPECT_EQ(b.t, 1709622480000);
    EXPECT_EQ(b.o, 1);
    EXPECT_EQ(b.h, 2);
    EXPECT_EQ(b.l, 0.5);
    EXPECT_EQ(b.c, 1.5);
    EXPECT_EQ(b.v, 0);
  }
  EXPECT_TRUE(parse_candles(Json::array()).empty());
  EXPECT_TRUE(parse_candles({{"candles", "x"}}).empty());

  // The volume is the item's own member, kept as it is when positive, whether the prices
  // sit under "bid" or beside it.
  Json bid_volume = with_bid;
  bid_volume["volume"] = 12.5;
  Json flat_volume = flat;
  flat_volume["volume"] = 3;
  const auto with_volumes = parse_candles({{"candles", {bid_volume, flat_volume}}});
  ASSERT_EQ(with_volumes.size(), 2u);
  EXPECT_EQ(with_volumes[0].v, 12.5);
  EXPECT_EQ(with_volumes[1].v, 3);
  EXPECT_EQ(with_volumes[1].c, 1.5);
}

}  // namespace
}  // namespace kr
