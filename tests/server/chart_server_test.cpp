#include "server/chart_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <set>
#include <thread>

#include "server/bridge_state.hpp"
#include "server/handshake.hpp"
#include "server/server_status.hpp"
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

TEST(ChartServerHandshake, SilentAndHalfHandshakeClientsAreClosedAtTheTimeLimit) {
  ServerLimits limits;
  limits.handshake_timeout = 300ms;
  auto bridge = test::start_test_server({}, limits);
  const auto start = std::chrono::steady_clock::now();
  RawClient silent(bridge->port);
  RawClient half(bridge->port);
  half.send("GET /v1?t=");
  auto a = silent.receive(PATIENCE);
  auto b = half.receive(PATIENCE);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(a.bytes + b.bytes, "");
  EXPECT_GE(took, limits.handshake_timeout);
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

  const auto push = [](std::string_view key, int t) {
    return R"({"ask":2,"bid":1,"ev":"q","key":")" + std::string(key) + R"(","t":)" +
           std::to_string(t) + "}";
  };
  // Each page gets its pushes in the order of the broadcasts, so a push that comes right
  // after another shows that nothing came between.
  for (int i = 1; i <= 20; ++i) broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, i});
  broadcast_quote(*bridge->pages, {"MT5:XAUUSD", 1, 2, 99});
  broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, 100});
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(page.next(), push("MT5:EURUSD", i));
    EXPECT_EQ(other.next(), push("MT5:EURUSD", i));
  }
  EXPECT_EQ(other.next(), push("MT5:XAUUSD", 99));
  EXPECT_EQ(other.next(), push("MT5:EURUSD", 100));
  EXPECT_EQ(page.next(), push("MT5:EURUSD", 100));  // not subscribed to XAUUSD

  EXPECT_EQ(page.ask(R"({"op":"unsub","id":4,"key":"MT5:EURUSD"})"), R"({"id":4,"ok":true})");
  EXPECT_EQ(page.ask(R"({"op":"sub","id":5,"key":"MT5:XAUUSD"})"), R"({"id":5,"ok":true})");
  broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, 21});
  broadcast_quote(*bridge->pages, {"MT5:XAUUSD", 1, 2, 22});
  EXPECT_EQ(other.next(), push("MT5:EURUSD", 21));
  EXPECT_EQ(other.next(), push("MT5:XAUUSD", 22));
  EXPECT_EQ(page.next(), push("MT5:XAUUSD", 22));  // no longer subscribed to EURUSD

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
    return Result<std::string>(bars_to_json(bars));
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
  EXPECT_EQ(push[0].payload, R"({"ask":2,"bid":1,"ev":"q","key":"MT5:SYMBOL1","t":7})");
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

// A page's view of its connection while sources broadcast: it sends one request at a
// time and checks every message that comes meanwhile.
class CheckedPage {
 public:
  explicit CheckedPage(std::uint16_t port) : page_(port) {}

  // Sends the request and reads to its reply; false (with a failure noted) otherwise.
  bool request(const std::string& op, const std::string& key = {}) {
    const std::string id = std::to_string(++last_id_);
    const bool subscribing = op == "sub" && !subscribed_.contains(key);
    std::string text = R"({"op":")" + op + R"(","id":)" + id;
    if (!key.empty()) text += R"(,"key":")" + key + "\"";
    page_.send(text + "}");
    for (;;) {
      const auto got = page_.next();
      if (!got) {
        ADD_FAILURE() << "no reply to " << text;
        return false;
      }
      if (!check(*got)) return false;
      if (got->starts_with(R"({"id":)" + id + ",")) break;
      // A push of the key being subscribed may not come before the reply.
      if (subscribing && got->find(R"("key":")" + key + "\"") != std::string::npos) {
        ADD_FAILURE() << "push before the sub reply: " << *got;
        return false;
      }
    }
    if (op == "sub") subscribed_.insert(key);
    if (op == "unsub") subscribed_.erase(key);
    return true;
  }
  // Reads until a push of `key` with time `t` arrives.
  bool wait_for(const std::string& key, std::int64_t t) {
    while (last_t_[key] != t) {
      const auto got = page_.next();
      if (!got || !check(*got)) {
        ADD_FAILURE() << "no push " << key << " " << t;
        return false;
      }
    }
    return true;
  }
  // Keeps reading (and checking) until `done`, as a page does.
  bool read_until(const std::atomic<bool>& done) {
    while (!done) {
      const auto got = page_.next(50ms);
      if (got && !check(*got)) return false;
    }
    return true;
  }
  void close() { page_.close(); }

 private:
  // Each message is whole JSON; a key's pushes come in the order they were broadcast.
  bool check(const std::string& message) {
    if (!parse_json(message)) {
      ADD_FAILURE() << "not JSON: " << message;
      return false;
    }
    if (!message.starts_with(R"({"ask":)")) return true;
    const auto k = message.find(R"("key":")") + 7;
    const std::string key = message.substr(k, message.find('"', k) - k);
    const auto t = std::stoll(message.substr(message.find(R"("t":)") + 4));
    auto [at, fresh] = last_t_.try_emplace(key, t);
    if (!fresh && t <= at->second) {
      ADD_FAILURE() << key << ": " << t << " after " << at->second;
      return false;
    }
    at->second = t;
    return true;
  }

  TestPage page_;
  std::set<std::string> subscribed_;
  std::map<std::string, std::int64_t> last_t_;
  int last_id_ = 0;
};

TEST_F(ChartServer, OrderingsHoldUnderConcurrentBroadcastsAndRequests) {
  std::vector<std::string> symbols;
  for (int i = 0; i < 4; ++i) symbols.push_back("S" + std::to_string(i));
  mt5->set_symbols(symbols);
  const struct {
    int sources;  // threads broadcasting, each its own key
    int pages;
    int rounds;        // of requests per page
    std::int64_t run;  // quotes per source
  } cases[] = {{1, 1, 40, 10'000},
               {2, 3, 25, 10'000},
               {4, 8, 10, 10'000},
               // Most pages due at once.
               {2, 20, 6, 2'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sources) + " sources, " + std::to_string(c.pages) + " pages");
    const auto key = [](int i) { return "MT5:S" + std::to_string(i); };
    std::vector<std::unique_ptr<CheckedPage>> pages;
    for (int p = 0; p < c.pages; ++p) pages.push_back(std::make_unique<CheckedPage>(port));
    ASSERT_TRUE(wait_for_pages(static_cast<std::size_t>(c.pages)));
    // Each source broadcasts a fixed run of quotes as fast as it can (a few MB per page
    // at most, under the queue's bound).
    const std::int64_t RUN = c.run;
    std::atomic<int> running{c.sources};
    std::atomic<bool> sources_done{false};
    std::vector<std::thread> sources;
    for (int i = 0; i < c.sources; ++i)
      sources.emplace_back([&, i] {
        for (std::int64_t t = 1; t <= RUN; ++t) broadcast_quote(*bridge->pages, {key(i), 1, 2, t});
        if (--running == 0) sources_done = true;
      });
    // Meanwhile every page subscribes and unsubscribes in turn, its replies checked.
    std::vector<std::thread> readers;
    for (int p = 0; p < c.pages; ++p)
      readers.emplace_back([&, p] {
        auto& page = *pages[static_cast<std::size_t>(p)];
        for (int r = 0; r < c.rounds; ++r) {
          const int i = (r + p) % c.sources;
          if (!page.request("sub", key(i)) || !page.request("hello") ||
              (r % 3 == 2 && !page.request("unsub", key(i))) || !page.request("markets"))
            return;
        }
        for (int i = 0; i < c.sources; ++i)
          if (!page.request("sub", key(i))) return;
        page.read_until(sources_done);
      });
    for (auto& t : sources) t.join();
    for (auto& t : readers) t.join();
    // One more quote per key reaches every page: nothing is left waiting unwoken.
    for (int i = 0; i < c.sources; ++i) broadcast_quote(*bridge->pages, {key(i), 1, 2, RUN + 1});
    for (auto& page : pages)
      for (int i = 0; i < c.sources; ++i) EXPECT_TRUE(page->wait_for(key(i), RUN + 1));
    for (auto& page : pages) page->close();
    ASSERT_TRUE(wait_for_pages(0));
  }
}

// Frames read off the raw connection until `pushes` pushes and `replies` other Text
// frames have arrived, or the wait runs out.
struct WireLog {
  std::vector<std::int64_t> push_times;
  std::vector<std::string> replies;
  bool whole = true;  // every frame a final, unmasked Text frame of JSON
};

WireLog read_wire(RawClient& raw, std::string& pending, std::size_t pushes, std::size_t replies) {
  WireLog log;
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while ((log.push_times.size() < pushes || log.replies.size() < replies) &&
         std::chrono::steady_clock::now() < deadline) {
    const auto frames = read_frames_to_fin(raw, pending);
    for (const auto& f : frames) {
      if (!f.fin || f.opcode != 1 || f.masked || !parse_json(f.payload)) log.whole = false;
      if (f.payload.starts_with(R"({"ask":)"))
        log.push_times.push_back(std::stoll(f.payload.substr(f.payload.find(R"("t":)") + 4)));
      else
        log.replies.push_back(f.payload);
    }
  }
  return log;
}

// Pages subscribed to `key` whose pushes one thread reads and drops: with the page under
// test they make each broadcast due to many pages at once, so the page list's shared
// wake-up wakes them.
class Crowd {
 public:
  Crowd(std::uint16_t port, int count, const std::string& key) {
    for (int i = 0; i < count; ++i) {
      auto page = std::make_unique<RawClient>(port);
      page->send(test::upgrade_request(port, test::page_target()));
      EXPECT_TRUE(page->receive(PATIENCE, "\r\n\r\n").bytes.starts_with("HTTP/1.1 101"));
      page->send(test::client_text_frame(R"({"op":"sub","id":1,"key":")" + key + R"("})"));
      EXPECT_NE(page->receive(PATIENCE, R"("ok":true})").bytes.find(R"("ok":true})"),
                std::string::npos);
      pages_.push_back(std::move(page));
    }
    reader_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (const auto& page : pages_) fds.push_back({page->fd(), POLLIN, 0});
      char buf[65536];
      while (!stop_) {
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (auto& p : fds) {
          if ((p.revents & POLLIN) == 0) continue;
          const auto n = ::recv(p.fd, buf, sizeof buf, 0);
          if (n > 0) received_ += static_cast<std::uint64_t>(n);
        }
      }
    });
  }
  // Bytes of pushes read so far, from all of them.
  std::uint64_t received() const { return received_; }
  int size() const { return static_cast<int>(pages_.size()); }
  ~Crowd() {
    stop_ = true;
    reader_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

 private:
  std::vector<std::unique_ptr<RawClient>> pages_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread reader_;
};

TEST_F(ChartServer, PageThatStopsReadingGetsWholeFramesInOrderLater) {
  for (const int others : {0, 17}) {
    SCOPED_TRACE(std::to_string(others) + " other pages");
    const Crowd crowd(port, others, "MT5:EURUSD");
    // A narrow window, so the socket fills at once, and narrow segments, so that the
    // kernel keeps sending into it at full speed once the page reads again.
    RawClient raw(port, 4096, 536);
    raw.send(test::upgrade_request(port, test::page_target()));
    std::string pending = raw.receive(PATIENCE, "\r\n\r\n").bytes;
    ASSERT_TRUE(pending.starts_with("HTTP/1.1 101"));
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    raw.send(test::client_text_frame(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"));
    ASSERT_EQ(read_wire(raw, pending, 0, 1).replies,
              std::vector<std::string>{R"({"id":1,"ok":true})"});
    ASSERT_TRUE(wait_for_pages(static_cast<std::size_t>(others) + 1));
    // Far more than the socket buffers hold, well under the queue's bound, with a request
    // in the middle: writes are cut short and the rest waits its turn.
    constexpr std::int64_t N = 6'000;
    for (std::int64_t t = 0; t < N; ++t) {
      if (t == N / 2) raw.send(test::client_text_frame(R"({"op":"hello","id":2})"));
      broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, t});
    }
    const auto log = read_wire(raw, pending, N, 1);
    EXPECT_TRUE(log.whole);
    ASSERT_EQ(log.push_times.size(), static_cast<std::size_t>(N));
    for (std::int64_t t = 0; t < N; ++t)
      ASSERT_EQ(log.push_times[static_cast<std::size_t>(t)], t) << "out of order";
    ASSERT_EQ(log.replies.size(), 1u);
    EXPECT_TRUE(log.replies[0].starts_with(R"({"id":2,"ok":true)"));
  }
}

TEST_F(ChartServer, PageThatLeavesWhileBeingWrittenIsDropped) {
  for (const int others : {0, 17}) {
    SCOPED_TRACE(std::to_string(others) + " other pages");
    ASSERT_TRUE(wait_for_pages(0));
    const Crowd crowd(port, others, "MT5:XAUUSD");
    TestPage good(port);
    ASSERT_EQ(good.ask(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"), R"({"id":1,"ok":true})");
    std::atomic<bool> stop{false};
    std::thread source([&] {
      // No faster than the crowd reads (at most 1 MB each behind), so none of it is dropped.
      std::uint64_t sent = 0;
      for (std::int64_t t = 0; !stop; ++t) {
        const Quote quote{"MT5:XAUUSD", 1, 2, t};
        while (!stop && sent * static_cast<std::uint64_t>(crowd.size()) >
                            crowd.received() + (std::uint64_t{1} << 20))
          std::this_thread::yield();
        broadcast_quote(*bridge->pages, quote);
        sent += quote_push_text(quote).size() + 2;
      }
    });
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      {
        RawClient leaving(port, round % 2 ? 4096 : 0);
        leaving.send(test::upgrade_request(port, test::page_target()));
        ASSERT_TRUE(leaving.receive(PATIENCE, "\r\n\r\n").bytes.starts_with("HTTP/1.1 101"));
        leaving.send(test::client_text_frame(R"({"op":"sub","id":1,"key":"MT5:XAUUSD"})"));
        // Pushes are flowing once something beyond the reply has come.
        ASSERT_NE(leaving.receive(PATIENCE, R"("t":)").bytes.find(R"("t":)"), std::string::npos);
      }  // closed with unread pushes
      ASSERT_TRUE(wait_for_pages(static_cast<std::size_t>(others) + 1));
    }
    stop = true;
    source.join();
    broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, 5});
    EXPECT_EQ(good.next(), R"({"ask":2,"bid":1,"ev":"q","key":"MT5:EURUSD","t":5})");
  }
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

TEST(ChartServerListen, BindFailureIsStored) {
  boost::asio::io_context ioc;
  auto holder = open_chart_listener(ioc, 0);
  ASSERT_TRUE(holder);
  auto app = std::make_shared<ServerStatus>();
  app->bridge = std::make_shared<BridgeState>();
  app->bridge->pages = make_page_list();
  app->bridge->port = holder->local_endpoint().port();
  run_chart_server(app);  // returns at once: the port is taken
  EXPECT_EQ(app->listen_error.copy(), "Address already in use (os error 98)");
}

// A program quit with pages connected leaves their connections waiting on the port
// (TIME-WAIT on the side that closed first, the server's); the next start listens anyway.
TEST(ChartServerListen, ARestartListensWhileTheLastRunsConnectionsWait) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  std::uint16_t port = 0;
  {
    auto first = open_chart_listener(ioc, 0);
    ASSERT_TRUE(first);
    port = first->local_endpoint().port();
    std::vector<tcp::socket> pages, served;
    for (int i = 0; i < 3; ++i) {
      pages.emplace_back(ioc).connect({boost::asio::ip::address_v4::loopback(), port});
      first->accept(served.emplace_back(ioc));
    }
    served.clear();  // the program ends first
    for (auto& page : pages) {
      char byte;
      boost::system::error_code ec;
      page.read_some(boost::asio::buffer(&byte, 1), ec);  // the server's end arrived
      EXPECT_EQ(ec, boost::asio::error::eof);
    }
  }  // the pages close too, the listener with them
  auto second = open_chart_listener(ioc, port);
  EXPECT_TRUE(second) << second.error();
}

}  // namespace
}  // namespace kr
