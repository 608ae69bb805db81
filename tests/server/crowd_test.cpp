// The chart server crowded by local programs without the page token: a chart page still
// gets in, every time, the pages already connected keep their quotes, and the server's
// threads and descriptors stay within its bounds. How fast a page gets in is measured by
// bench/server/crowds.py.
#include "crowd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "server/chart_server.hpp"
#include "support/fake_source.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::Crowd;
using test::TestPage;

// Long enough for a loaded machine; a page that waits for the kernel to send its
// connection again, twice, still gets in well within it.
constexpr auto PAGE_DEADLINE = 10s;

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// A chart page as a browser opens one: its request with its connection, the right token,
// then "hello". Empty when the reply came within `limit`, else what happened.
std::string page_not_served(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, ms.count()));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string got;
  std::string outcome = "not connected in time";
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, left()) == 1 && (p.revents & POLLOUT) != 0) {
    const std::string request = test::upgrade_request(port, test::page_target());
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    outcome = "no response in time";
    bool upgraded = false;
    while (left() > 0) {
      p = {fd, POLLIN, 0};
      if (::poll(&p, 1, left()) != 1) break;
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        outcome = "closed after " + std::to_string(got.size()) + " bytes";
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
      if (!upgraded && got.find("\r\n\r\n") != std::string::npos) {
        if (!got.starts_with("HTTP/1.1 101")) {
          outcome = "refused: " + got;
          break;
        }
        const std::string hello = test::client_text_frame(R"({"op":"hello","id":1})");
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        upgraded = true;
        outcome = "no reply in time";
      }
      if (got.find(R"({"id":1,"ok":true,"sources":[{"id":"mt5")") != std::string::npos) {
        outcome.clear();
        break;
      }
    }
  }
  ::close(fd);
  return outcome;
}

struct CrowdCase {
  const char* name;
  const char* kind;  // as connection_crowd.cpp names it
  std::size_t count;
  std::size_t max_descriptors = 0;  // 0: the process's own limit
};

void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.name; }

class ChartServerCrowd : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(ChartServerCrowd, APageGetsInAndConnectedPagesKeepTheirQuotes) {
  const CrowdCase& c = GetParam();
  ServerLimits limits;
  limits.max_descriptors = c.max_descriptors;
  auto bridge = test::start_test_server({}, limits);
  auto mt5 = std::make_shared<test::FakeSource>("mt5", "MT5");
  mt5->set_symbols({"EURUSD"});
  add_or_replace_source(*bridge, mt5);

  // A page connected before the crowd, quotes for it all along, and a reader that takes
  // them as they come.
  TestPage connected(bridge->port);
  ASSERT_EQ(connected.ask(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"), R"({"id":1,"ok":true})");
  std::atomic<bool> crowd_over{false};
  std::atomic<bool> last_one{false};
  std::atomic<std::int64_t> last_push{0};
  std::thread producer([&] {
    std::int64_t t = 1;
    for (; !crowd_over; ++t) {
      broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, t});
      std::this_thread::sleep_for(1ms);
    }
    last_push = t;
    last_one = true;
    broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1, 2, t});
  });
  std::string out_of_order;
  std::thread reader([&] {
    for (std::int64_t t = 1;; ++t) {
      const auto push = connected.next();
      const std::string expected =
          R"({"ask":2,"bid":1,"ev":"q","key":"MT5:EURUSD","t":)" + std::to_string(t) + "}";
      if (push != expected) {
        out_of_order = "push " + std::to_string(t) + ": " + push.value_or("none");
        return;
      }
      if (last_one && t == last_push) return;
    }
  });

  const std::size_t threads_before = entries("/proc/self/task");
  const std::size_t descriptors_before = entries("/proc/self/fd");
  std::atomic<bool> sampling{true};
  std::size_t most_threads = 0;
  std::size_t most_descriptors = 0;
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads, entries("/proc/self/task"));
      most_descriptors = std::max(most_descriptors, entries("/proc/self/fd"));
      std::this_thread::sleep_for(1ms);
    }
  });

  {
    Crowd crowd(bridge->port, c.count, c.kind);
    // At work: every member has connected about twice.
    ASSERT_TRUE(test::eventually([&] { return crowd.made() >= 2 * c.count; }));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(page_not_served(bridge->port, PAGE_DEADLINE), "") << i;
  }
  sampling = false;
  sampler.join();
  crowd_over = true;
  producer.join();
  reader.join();

  // A connection without the token has no thread: beside the test's sampler, only the
  // pages served, each one's thread ending as the next comes (a few may overlap).
  EXPECT_LE(most_threads, threads_before + 1 + 2 + 10);
  EXPECT_LE(most_descriptors,
            descriptors_before + 3 + (MAX_HANDSHAKES + 2) * CONNECTION_DESCRIPTORS);
  // Every quote reached the connected page, in order.
  EXPECT_EQ(out_of_order, "");
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, ChartServerCrowd,
    ::testing::Values(
        CrowdCase{"Silent400", "silent", 400}, CrowdCase{"Silent1000", "silent", 1000},
        CrowdCase{"ClosingAtNineTenths400", "early-close", 400},
        CrowdCase{"HalfClosed400", "half-closed", 400}, CrowdCase{"Resets50", "reset", 50},
        CrowdCase{"HeadsInTwoParts400", "split", 400},
        CrowdCase{"BodyAnnouncedByLength400", "length-body", 400},
        CrowdCase{"BodyAnnouncedByChunks400", "chunked-body", 400},
        CrowdCase{"WrongTokens50", "wrong-token", 50},
        CrowdCase{"OneByteASecond300", "dribble", 300},
        // As under an open-file limit of 1,024, and of 256.
        CrowdCase{"BodyAnnouncedByLengthWithin1024Files", "length-body", 400,
                  1024 - RESERVED_DESCRIPTORS},
        CrowdCase{"OneByteASecondWithin256Files", "dribble", 300, 256 - RESERVED_DESCRIPTORS}),
    [](const ::testing::TestParamInfo<CrowdCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kr
