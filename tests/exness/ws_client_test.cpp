#include "net/ws_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "broker_sim.hpp"
#include "exness/signing.hpp"
#include "platform/clock.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using Kind = net::WsClient::Message::Kind;
constexpr const char* PATH = "/v1/server-events/accounts/42/ws/ticks";

class WsClientTest : public ::testing::Test {
 protected:
  test::BrokerSim sim;

  net::WsOptions options(std::uint16_t port = 0, std::string api_key = "key-1") {
    net::WsOptions o;
    o.subprotocol = "exness-ws-protocol";
    o.tls = sim.tls();
    o.resolver = test::BrokerSim::resolver();
    o.default_port = port ? port : sim.port;
    o.open_timeout = test::PATIENCE;
    auto key = parse_private_key(test::SIM_SEED);
    for (auto& h : sign_request(api_key, *key, PATH, now_ms()))
      o.headers.push_back({std::string(h.name), h.value});
    return o;
  }
  std::string url() const {
    return std::string("wss://trade.") + settings::BROKER_API_DOMAIN + PATH;
  }

  std::unique_ptr<net::WsClient> open(const net::WsOptions& o) {
    auto c = net::WsClient::connect(url(), o);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }

  // Waits until the simulator has recorded `n` messages on its newest connection.
  Json wait_messages(std::size_t n) {
    Json last;
    test::eventually([&] {
      auto conns = sim.connections();
      if (conns.empty()) return false;
      last = conns.back();
      return last["subscribes"].size() >= n;
    });
    return last;
  }
};

TEST_F(WsClientTest, SignedHandshakeWithSubprotocol) {
  auto ws = open(options());
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->subprotocol(), "exness-ws-protocol");
  auto ups = sim.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_FALSE(ups[0].contains("rejected")) << ups[0];
  EXPECT_EQ(ups[0]["protocol"], "exness-ws-protocol");
  EXPECT_EQ(ups[0]["path"], PATH);
  EXPECT_EQ(ups[0]["host"], std::string("trade.") + settings::BROKER_API_DOMAIN);

  ASSERT_TRUE(ws->send_text(R"({"id":"ticks-0"})"));
  ws->set_read_timeout(test::PATIENCE);
  auto m = ws->read();
  EXPECT_EQ(m.kind, Kind::text);
  EXPECT_EQ(m.data, R"({"id":"ticks-0","status":"ok"})");
}

TEST_F(WsClientTest, RefusedHandshakes) {
  struct Case {
    const char* name;
    Json state;
    bool bad_key;
    std::uint16_t port;  // 0: the good server
  };
  const Case cases[] = {
      {"no subprotocol", {{"wsProtocol", "none"}}, false, 0},
      {"another subprotocol", {{"wsProtocol", "other"}}, false, 0},
      {"bad signature", Json::object(), true, 0},
      {"four redirects", {{"wsRedirects", 4}}, false, 0},
      {"certificate for another host", Json::object(), false, sim.other_host_port},
      {"untrusted authority", Json::object(), false, sim.rogue_port},
  };
  for (const auto& c : cases) {
    sim.set({{"wsProtocol", "echo"}, {"wsRedirects", 0}});
    sim.set(c.state);
    auto o = options(c.port);
    if (c.bad_key) o.headers[0].value = "another-key";  // the signature no longer matches
    auto ws = net::WsClient::connect(url(), o);
    ASSERT_FALSE(ws) << c.name;
    EXPECT_EQ(ws.error(), net::WsOpenError::open) << c.name;
  }
}

TEST_F(WsClientTest, FollowsThreeRedirectsWithTheSameHeaders) {
  sim.set({{"wsRedirects", 3}});
  auto ws = open(options());
  ASSERT_TRUE(ws);
  auto ups = sim.upgrades();
  ASSERT_EQ(ups.size(), 4u);
  for (const auto& u : ups) {
    EXPECT_FALSE(u.contains("rejected")) << u;
    EXPECT_EQ(u["data"], ups[0]["data"]);
    EXPECT_EQ(u["sign"], ups[0]["sign"]);
    EXPECT_EQ(u["path"], PATH);
  }
  EXPECT_TRUE(ups[3]["host"].get<std::string>().starts_with("hop3."));
}

TEST_F(WsClientTest, SilentServerHitsTheOpenBound) {
  sim.set({{"wsSilentUpgrade", true}});
  auto o = options();
  o.open_timeout = std::chrono::milliseconds(300);
  const auto start = SteadyClock::now();
  auto ws = net::WsClient::connect(url(), o);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), net::WsOpenError::open);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
}

TEST_F(WsClientTest, BadUrlAndBadHeader) {
  auto o = options();
  for (const char* u : {"wss://", "https://trade.exness.com/x", "not a url", "wss:///path"}) {
    auto ws = net::WsClient::connect(u, o);
    ASSERT_FALSE(ws) << u;
    EXPECT_EQ(ws.error(), net::WsOpenError::bad_url) << u;
  }
  for (const std::string& v : std::vector<std::string>{
           "a\nb", "a\x7f", "\x01", "key-1\r\nX-Injected: yes", std::string(70'000, 'k')}) {
    auto bad = options();
    bad.headers[0].value = v;
    auto ws = net::WsClient::connect(url(), bad);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), net::WsOpenError::bad_header);
  }
  EXPECT_TRUE(net::is_valid_header_value("tab\there \xC3\xA9"));
  EXPECT_TRUE(net::is_valid_header_value(""));
}

TEST_F(WsClientTest, ReadsTimeOutAndStayUsable) {
  auto ws = open(options());
  ASSERT_TRUE(ws);
  ws->set_read_timeout(std::chrono::milliseconds(100));
  EXPECT_EQ(ws->read().kind, Kind::timeout);
  EXPECT_TRUE(ws->ping());
  EXPECT_EQ(ws->read().kind, Kind::timeout);
  sim.command(
      {{"cmd", "frames"},
       {"frames", {{{"text", "one"}}, {{"hex", "0102"}, {"binary", true}}, {{"text", "two"}}}}});
  ws->set_read_timeout(test::PATIENCE);
  auto a = ws->read();
  EXPECT_EQ(a.kind, Kind::text);
  EXPECT_EQ(a.data, "one");
  EXPECT_EQ(ws->read().kind, Kind::binary);
  EXPECT_EQ(ws->read().data, "two");
  EXPECT_GE(sim.connections().back()["pings"].get<int>(), 1);
}

// A stop request from another thread ends a read and an open whose own bounds are far
// longer than the test's patience.
TEST_F(WsClientTest, StopEndsAReadAndAnOpen) {
  constexpr std::chrono::milliseconds LONG = std::chrono::minutes(10);
  {
    std::stop_source stop;
    auto o = options();
    o.stop = stop.get_token();
    auto ws = open(o);
    ASSERT_TRUE(ws);
    ws->set_read_timeout(LONG);
    auto read = std::async(std::launch::async, [&] { return ws->read().kind; });
    stop.request_stop();
    ASSERT_EQ(read.wait_for(test::PATIENCE), std::future_status::ready);
    EXPECT_EQ(read.get(), Kind::stopped);
    EXPECT_EQ(ws->read().kind, Kind::stopped);  // and every later one
  }
  {
    sim.set({{"wsSilentUpgrade", true}});
    std::stop_source stop;
    auto o = options();
    o.stop = stop.get_token();
    o.open_timeout = LONG;
    auto opened = std::async(std::launch::async, [&] { return net::WsClient::connect(url(), o); });
    stop.request_stop();
    ASSERT_EQ(opened.wait_for(test::PATIENCE), std::future_status::ready);
    auto ws = opened.get();
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), net::WsOpenError::open);
  }
}

TEST_F(WsClientTest, EndsOfTheConnection) {
  struct Case {
    const char* name;
    Json cmd;
    Kind want;
  };
  const Case cases[] = {
      {"server Close frame", {{"cmd", "close"}}, Kind::closed},
      // The closing handshake is not waited for.
      {"Close frame, connection held open", {{"cmd", "closeHold"}}, Kind::closed},
      {"connection dropped", {{"cmd", "drop"}}, Kind::failed},
      {"text that is not UTF-8",
       {{"cmd", "frames"}, {"frames", {{{"hex", "c328"}}}}},
       Kind::failed},
  };
  for (const auto& c : cases) {
    auto ws = open(options());
    ASSERT_TRUE(ws);
    ws->set_read_timeout(test::PATIENCE);
    sim.command(c.cmd);
    EXPECT_EQ(ws->read().kind, c.want) << c.name;
  }
}

TEST_F(WsClientTest, CloseSendsCloseFrameWithoutStatus) {
  auto ws = open(options());
  ASSERT_TRUE(ws);
  ws->close();
  test::eventually([&] { return !sim.connections().back()["closed"].is_null(); });
  EXPECT_EQ(sim.connections().back()["closed"]["code"], 1005);  // Close frame, no status code
}

}  // namespace
}  // namespace kr
