#include "server/chart_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/registry.hpp"
#include "server/handshake.hpp"
#include "server/server_state.hpp"
#include "support/fake_source.hpp"
#include "support/pages.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::PATIENCE;
using test::RawClient;
using test::TestPage;

class ChartServer : public ::testing::Test {
 protected:
  ChartServer() {
    mt5->set_symbols({"EURUSD", "XAUUSD"});
    add_or_replace_source(*bridge, mt5);
  }
  bool wait_for_pages(std::size_t n) { return test::wait_for_pages(*bridge->pages, n); }

  std::shared_ptr<BridgeState> bridge = test::start_test_server({"http://127.0.0.1:9"});
  std::uint16_t port = bridge->port;
  std::shared_ptr<test::FakeSource> mt5 = std::make_shared<test::FakeSource>("mt5", "MT5");
};

TEST_F(ChartServer, RefusalsAreExactBytesThenClose) {
  const struct {
    std::string target;
    std::string origin;
    std::string response;
  } cases[] = {
      {"/v2?t=" + std::string(test::TEST_TOKEN), settings::CHART_ORIGIN,
       "HTTP/1.1 404 Not Found\r\n\r\nforbidden"},
      {"/v1?t=wrong", settings::CHART_ORIGIN, "HTTP/1.1 403 Forbidden\r\n\r\nforbidden"},
      {test::page_target(), "https://evil.example", "HTTP/1.1 403 Forbidden\r\n\r\nforbidden"},
      {test::page_target(), "", "HTTP/1.1 403 Forbidden\r\n\r\nforbidden"},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    raw.send(test::upgrade_request(port, c.target, c.origin));
    auto got = raw.receive(PATIENCE);
    EXPECT_TRUE(got.closed) << c.target;
    EXPECT_EQ(got.bytes, c.response) << c.target;
  }
  EXPECT_EQ(page_count(*bridge->pages), 0u);
}

TEST_F(ChartServer, UpgradeResponseHasOnlyTheThreeFields) {
  RawClient raw(port);
  raw.send(test::upgrade_request(port, test::page_target()));
  auto got = raw.receive(PATIENCE, "\r\n\r\n");
  EXPECT_EQ(got.bytes,
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_TRUE(wait_for_pages(1));
}

TEST_F(ChartServer, RequestThatIsNoUpgradeGetsNoResponse) {
  const std::string requests[] = {
      "GET /v1?t=x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
      "GET /v1 HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET /v1 HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
      "not http at all\r\n\r\n",
  };
  for (const auto& r : requests) {
    RawClient raw(port);
    raw.send(r);
    auto got = raw.receive(PATIENCE);
    EXPECT_TRUE(got.closed) << r;
    EXPECT_EQ(got.bytes, "") << r;
  }
}

TEST_F(ChartServer, SilentAndHalfHandshakeClientsAreClosedAfterFiveSeconds) {
  RawClient silent(port);
  RawClient half(port);
  half.send("GET /v1?t=");
  const auto start = std::chrono::steady_clock::now();
  auto a = silent.receive(PATIENCE);
  auto b = half.receive(PATIENCE);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(a.bytes + b.bytes, "");
  EXPECT_GE(took, 4500ms);
}

TEST_F(ChartServer, HelloSubPushUnsubAndLeave) {
  TestPage page(port);
  TestPage other(port, "http://127.0.0.1:9");
  ASSERT_TRUE(wait_for_pages(2));
  EXPECT_EQ(page.ask(R"({"op":"hello","id":1})"),
            R"({"id":1,"ok":true,"sources":[{"id":"mt5","name":"MT5","state":"connecting",)"
            R"("tfs":[60,300,900,1800,3600,14400,86400]}],"version":"0.1.0"})");
  EXPECT_EQ(page.ask(R"({"op":"sub","id":2,"key":"MT5:EURUSD"})"), R"({"id":2,"ok":true})");
  EXPECT_EQ(other.ask(R"({"op":"sub","id":2,"key":"MT5:EURUSD"})"), R"({"id":2,"ok":true})");
  EXPECT_EQ(other.ask(R"({"op":"sub","id":3,"key":"MT5:XAUUSD"})"), R"({"id":3,"ok":true})");
  EXPECT_EQ(subscribed_keys(*bridge->pages), (std::set<std::string>{"MT5:EURUSD", "MT5:XAUUSD"}));

  for (int i = 1; i <= 20; ++i) broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, i});
  broadcast_quote(*bridge->pages, {"MT5:XAUUSD", 3, 4, 99});
  for (int i = 1; i <= 20; ++i) {
    const std::string want =
        R"({"ask":2.0,"bid":1.0,"ev":"q","key":"MT5:EURUSD","t":)" + std::to_string(i) + "}";
    EXPECT_EQ(page.next(), want);
    EXPECT_EQ(other.next(), want);
  }
  EXPECT_EQ(other.next(), R"({"ask":4.0,"bid":3.0,"ev":"q","key":"MT5:XAUUSD","t":99})");
  EXPECT_EQ(page.next(200ms), std::nullopt);  // not subscribed to XAUUSD

  EXPECT_EQ(page.ask(R"({"op":"unsub","id":4,"key":"MT5:EURUSD"})"), R"({"id":4,"ok":true})");
  broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, 21});
  EXPECT_TRUE(other.next().has_value());
  EXPECT_EQ(page.next(200ms), std::nullopt);

  page.close();
  EXPECT_TRUE(wait_for_pages(1));
  other.close();
  EXPECT_TRUE(wait_for_pages(0));
}

// One server frame read off raw bytes: FIN, opcode, whether masked, and the payload.
struct WireFrame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// Reads frames from the raw connection until one with FIN set has arrived (or the wait
// runs out), keeping every frame as it came.
std::vector<WireFrame> read_frames_to_fin(RawClient& raw, std::string& pending) {
  std::vector<WireFrame> frames;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pending.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(pending[0]);
      const auto b1 = static_cast<unsigned char>(pending[1]);
      std::size_t head = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126 && pending.size() >= 4) {
        len = (std::uint64_t{static_cast<unsigned char>(pending[2])} << 8) |
              static_cast<unsigned char>(pending[3]);
        head = 4;
      } else if (len == 127 && pending.size() >= 10) {
        len = 0;
        for (std::size_t i = 2; i < 10; ++i)
          len = (len << 8) | static_cast<unsigned char>(pending[i]);
        head = 10;
      } else if (len >= 126) {
        head = 0;  // the length is not all here yet
      }
      if ((b1 & 0x80) != 0 && head != 0) head += 4;
      if (head != 0 && pending.size() >= head + len) {
        frames.push_back(
            {(b0 & 0x80) != 0, b0 & 0x0f, (b1 & 0x80) != 0, pending.substr(head, len)});
        pending.erase(0, head + len);
        if (frames.back().fin) return frames;
        continue;
      }
    }
    pending += raw.receive(50ms).bytes;
  }
  return frames;
}

TEST_F(ChartServer, LongRepliesAndPushesAreEachOneTextFrame) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("SYMBOL" + std::to_string(i));
  mt5->set_symbols(names);
  mt5->history_fn = [](const MarketEntry&, std::uint32_t, std::optional<std::int64_t>,
                       std::uint64_t n) {
    std::vector<Bar> bars;
    for (std::uint64_t i = 0; i < n; ++i)
      bars.push_back({static_cast<std::int64_t>(i) * 60000, 1.5, 2.25, 1.0, 1.75, 10});
    return Result<Json>(bars_to_json(bars));
  };
  RawClient raw(port);
  raw.send(test::upgrade_request(port, test::page_target()));
  std::string pending = raw.receive(3s, "\r\n\r\n").bytes;
  ASSERT_TRUE(pending.starts_with("HTTP/1.1 101"));
  pending.erase(0, pending.find("\r\n\r\n") + 4);

  const struct {
    std::string request;
    std::size_t at_least;  // bytes of the reply
  } cases[] = {
      {R"({"op":"markets","id":1})", 4096 * 4},
      {R"({"op":"klines","id":2,"key":"MT5:SYMBOL1","tf":60,"n":2000})", 65536},
      {R"({"op":"sub","id":3,"key":"MT5:SYMBOL1"})", 0},
  };
  for (const auto& c : cases) {
    raw.send(test::client_text_frame(c.request));
    const auto frames = read_frames_to_fin(raw, pending);
    ASSERT_EQ(frames.size(), 1u) << c.request << ": the reply came in " << frames.size()
                                 << " frames";
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_FALSE(frames[0].masked);
    EXPECT_GE(frames[0].payload.size(), c.at_least) << c.request;
    EXPECT_TRUE(parse_json(frames[0].payload).has_value()) << c.request;
  }
  broadcast_quote(*bridge->pages, {"MT5:SYMBOL1", 1, 2, 7});
  const auto push = read_frames_to_fin(raw, pending);
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].opcode, 1);
  EXPECT_EQ(push[0].payload, R"({"ask":2.0,"bid":1.0,"ev":"q","key":"MT5:SYMBOL1","t":7})");
}

TEST_F(ChartServer, SubReplyComesBeforeItsFirstPush) {
  TestPage page(port);
  // A producer pushing as fast as it can while the page subscribes.
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::int64_t t = 0;
    while (!stop) broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, ++t});
  });
  page.send(R"({"op":"sub","id":"s","key":"MT5:EURUSD"})");
  auto first = page.next();
  stop = true;
  producer.join();
  EXPECT_EQ(first, R"({"id":"s","ok":true})");
}

TEST_F(ChartServer, IdsGrowAcrossReconnects) {
  auto ids = [&] {
    return bridge->pages->clients.with_lock([](auto& c) {
      std::vector<std::uint64_t> out;
      for (auto& p : c) out.push_back(p.id);
      return out;
    });
  };
  {
    TestPage first(port);
    ASSERT_TRUE(wait_for_pages(1));
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
    first.close();
    ASSERT_TRUE(wait_for_pages(0));
  }
  TestPage second(port);
  ASSERT_TRUE(wait_for_pages(1));
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{2});
}

TEST_F(ChartServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  std::vector<std::unique_ptr<RawClient>> held;
  // Upgraded pages stay connected however slow the machine is.
  for (int i = 0; i < MAX_CONNECTIONS; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->send(test::upgrade_request(port, test::page_target()));
    ASSERT_TRUE(held.back()->receive(PATIENCE, "\r\n\r\n").bytes.starts_with("HTTP/1.1 101"));
  }
  RawClient beyond(port);
  auto got = beyond.receive(PATIENCE);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  // The held ones are still open.
  auto still = held.back()->receive(50ms);
  EXPECT_FALSE(still.closed);
  held.clear();
  // Their threads end; pages can connect again.
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  for (;;) {
    try {
      TestPage page(port);
      EXPECT_EQ(page.ask(R"({"op":"x"})"), R"({"error":"unknown op","id":null,"ok":false})");
      break;
    } catch (const std::exception&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(50ms);
    }
  }
}

TEST(ChartServerListen, BindFailureIsStored) {
  boost::asio::io_context ioc;
  auto holder = open_chart_listener(ioc, 0);
  ASSERT_TRUE(holder);
  auto app = std::make_shared<ServerState>();
  app->bridge = std::make_shared<BridgeState>();
  app->bridge->pages = make_page_list();
  app->bridge->port = holder->local_endpoint().port();
  run_chart_server(app);  // returns at once: the port is taken
  EXPECT_EQ(app->listen_error.copy(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace kr
