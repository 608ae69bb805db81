// Bad clients must not hurt the other pages, and must not leave memory behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <iostream>
#include <thread>

#include "server/bridge_state.hpp"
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
using test::wait_for_pages;

// Resident memory after handing the allocator's free pages back, so that what is
// measured is memory still in use.
long rss_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

void expect_push(TestPage& page, PageList& pages, std::int64_t t) {
  broadcast_quote(pages, {"MT5:EURUSD", 1, 2, t});
  EXPECT_EQ(page.next(),
            R"({"ask":2,"bid":1,"ev":"q","key":"MT5:EURUSD","t":)" + std::to_string(t) + "}");
}

TEST(Robustness, BadClientsLeaveTheGoodPageServed) {
  auto bridge = test::start_test_server();
  auto& pages = *bridge->pages;
  auto mt5 = std::make_shared<test::FakeSource>("mt5", "MT5");
  mt5->set_symbols({"EURUSD", "XAUUSD"});
  add_or_replace_source(*bridge, mt5);
  const auto port = bridge->port;

  TestPage good(port);
  ASSERT_EQ(good.ask(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"), R"({"id":1,"ok":true})");

  // Warm up the allocator and thread machinery before the baseline.
  for (int i = 0; i < 50; ++i) {
    TestPage p(port);
    p.close();
  }
  ASSERT_TRUE(wait_for_pages(pages, 1, PATIENCE));
  [[maybe_unused]] const long rss_before = rss_kib();

  {  // Not JSON, binary frames, and a huge frame beyond the layer's 16 MiB limit.
    TestPage bad(port);
    EXPECT_EQ(bad.ask("{{{"), R"({"error":"bad json","ok":false})");
    bad.send_binary("\x01\x02");
    EXPECT_EQ(bad.ask("[]"), R"({"error":"unknown op","id":null,"ok":false})");
    // The client writes it in fragments; the server closes once 16 MiB have come, and
    // what is still being written then may meet the closed connection.
    try {
      bad.send(std::string(17u << 20, 'x'));
    } catch (const boost::system::system_error& e) {
      EXPECT_TRUE(e.code() == boost::asio::error::broken_pipe ||
                  e.code() == boost::asio::error::connection_reset)
          << e.what();
    }
    EXPECT_EQ(bad.next(), std::nullopt);
    EXPECT_TRUE(bad.ended());
  }
  expect_push(good, pages, 1);

  {  // A page that stops reading while subscribed is dropped when its queue is full.
    TestPage stalled(port);
    ASSERT_EQ(stalled.ask(R"({"op":"sub","id":1,"key":"MT5:XAUUSD"})"), R"({"id":1,"ok":true})");
    ASSERT_TRUE(wait_for_pages(pages, 2, PATIENCE));
    // Enough to fill both socket buffers and then the 8 MiB queue.
    for (int i = 0; i < 3'000'000 && page_count(pages) == 2; ++i)
      broadcast_quote(pages, {"MT5:XAUUSD", 1, 2, i});
    EXPECT_TRUE(wait_for_pages(pages, 1, PATIENCE));
  }
  expect_push(good, pages, 2);

  {  // A thousand connections opened and dropped: half of them after upgrading.
    for (int i = 0; i < 1000; ++i) {
      RawClient raw(port);
      if (i % 2) raw.send(test::upgrade_request(port, test::page_target()));
    }
    RawClient half(port);
    half.send("GET /v1?t=");
  }
  ASSERT_TRUE(wait_for_pages(pages, 1, PATIENCE));
  expect_push(good, pages, 3);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The connection threads end on their own; wait until they have.
  long rss_after = rss_kib();
  test::eventually([&] { return (rss_after = rss_kib()) <= rss_before + 10 * 1024; }, PATIENCE,
                   100ms);
  EXPECT_LT(rss_after, rss_before + 10 * 1024) << "before " << rss_before << " KiB";
  std::cerr << "rss before " << rss_before << " KiB, after " << rss_after << " KiB\n";
#endif
  expect_push(good, pages, 4);
}

TEST(Robustness, PageWhoseWritesStallPastTheLimitIsDropped) {
  ServerLimits limits;
  limits.write_stall_limit = 500ms;
  auto bridge = test::start_test_server({}, limits);
  auto& pages = *bridge->pages;
  auto mt5 = std::make_shared<test::FakeSource>("mt5", "MT5");
  mt5->set_symbols({"EURUSD", "XAUUSD"});
  add_or_replace_source(*bridge, mt5);
  TestPage good(bridge->port);
  ASSERT_EQ(good.ask(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"), R"({"id":1,"ok":true})");

  RawClient stalled(bridge->port, 4096);
  stalled.send(test::upgrade_request(bridge->port, test::page_target()));
  ASSERT_TRUE(stalled.receive(PATIENCE, "\r\n\r\n").bytes.starts_with("HTTP/1.1 101"));
  stalled.send(test::client_text_frame(R"({"op":"sub","id":1,"key":"MT5:XAUUSD"})"));
  ASSERT_NE(stalled.receive(PATIENCE, "\"ok\":true}").bytes.find("\"ok\":true}"),
            std::string::npos);
  ASSERT_TRUE(wait_for_pages(pages, 2, PATIENCE));

  // About 6 MB: more than the socket buffers take, less than the 8 MiB queue bound, so
  // only the stalled write can end this page.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100'000; ++i) broadcast_quote(pages, {"MT5:XAUUSD", 1, 2, i});
  expect_push(good, pages, -1);
  ASSERT_TRUE(wait_for_pages(pages, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, limits.write_stall_limit);
  expect_push(good, pages, -2);
}

}  // namespace
}  // namespace kr
