// The chart server at its limits: out of descriptors, full of pages, and a push whose
// wake-up is lost (crowd_test.cpp: crowded by connections that never finish their
// request).
#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <string_view>

#include "crowd.hpp"
#include "server/bridge_state.hpp"
#include "server/chart_server.hpp"
#include "support/fake_source.hpp"
#include "support/pages.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::Crowd;
using test::PATIENCE;
using test::RawClient;
using test::TestPage;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

bool descriptors_run_out() {
  const int fd = ::dup(2);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == EMFILE;
}

// A thread's scheduling state as the kernel shows it: 'R' running or waiting for a CPU,
// 'S' asleep (in a wait or a pause). The file stays open, read again from its start each
// time, so that a look needs no descriptor of its own.
class ThreadState {
 public:
  explicit ThreadState(pid_t tid)
      : fd_(::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(),
                   O_RDONLY | O_CLOEXEC)) {}
  ~ThreadState() {
    if (fd_ >= 0) ::close(fd_);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  char now() const {
    char text[512];
    const ssize_t n = ::pread(fd_, text, sizeof text, 0);
    if (n <= 0) return '?';
    // The state follows the thread name's closing parenthesis.
    const std::string_view line(text, static_cast<std::size_t>(n));
    const auto name_end = line.rfind(')');
    return name_end != std::string_view::npos && name_end + 2 < line.size() ? line[name_end + 2]
                                                                            : '?';
  }

 private:
  int fd_;
};

// Whether a page connects, upgrades and has a request answered.
bool page_is_served(std::uint16_t port) {
  try {
    TestPage page(port);
    return page.ask(R"({"op":"x","id":1})") == R"({"error":"unknown op","id":1,"ok":false})";
  } catch (const std::exception&) {
    return false;
  }
}

void open_page(RawClient& raw, std::uint16_t port) {
  raw.send(test::upgrade_request(port, test::page_target()));
  ASSERT_TRUE(raw.receive(PATIENCE, "\r\n\r\n").bytes.starts_with("HTTP/1.1 101"));
}

TEST(ChartServerLimits, RunningOutOfDescriptorsNeitherEndsNorSpinsTheListener) {
  // A descriptor bound of its own far above the limit set below, so that the accepts
  // themselves fail.
  ServerLimits limits;
  limits.max_descriptors = 100'000;
  pid_t listener = 0;
  auto bridge = test::start_test_server({}, limits, &listener);
  const ThreadState listener_state(listener);
  ASSERT_NE(listener_state.now(), '?');
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_descriptors() + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  {
    // Far more connections than descriptors: the listener fills the table, then
    // pauses between the accepts that fail.
    Crowd crowd(bridge->port, 1000, "idle");
    ASSERT_TRUE(test::eventually(descriptors_run_out));
    // A listener that spins on the failing accept is never asleep; one that pauses is
    // asleep nearly always, and a busy machine only makes its pauses longer. The looks
    // are spread over several pauses.
    constexpr int LOOKS = 200;
    int asleep = 0;
    for (int i = 0; i < LOOKS; ++i) {
      if (listener_state.now() == 'S') ++asleep;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(asleep, LOOKS / 2) << "the listener was asleep at " << asleep << " of " << LOOKS
                                 << " looks";
  }
  // Once they are gone a page is served again, under the same limit.
  EXPECT_TRUE(test::eventually([&] { return page_is_served(bridge->port); }));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ChartServerLimits, APageBeyondThePagesBoundIsClosedWithoutAResponse) {
  ServerLimits limits;
  limits.max_pages = 4;
  auto bridge = test::start_test_server({}, limits);
  const auto port = bridge->port;
  std::vector<std::unique_ptr<RawClient>> pages;
  for (std::size_t i = 0; i < limits.max_pages; ++i) {
    pages.push_back(std::make_unique<RawClient>(port));
    open_page(*pages.back(), port);
  }
  // A page joins the list just after its 101; all four are in before one leaves, so that
  // the list's count dropping below means a free place.
  ASSERT_TRUE(test::wait_for_pages(*bridge->pages, limits.max_pages));
  // A connection that has not sent its request yet is no page.
  RawClient waiting(port);

  RawClient beyond(port);
  beyond.send(test::upgrade_request(port, test::page_target()));
  const auto got = beyond.receive(PATIENCE);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");

  pages.pop_back();
  ASSERT_TRUE(test::wait_for_pages(*bridge->pages, limits.max_pages - 1));
  open_page(waiting, port);
  EXPECT_TRUE(test::wait_for_pages(*bridge->pages, limits.max_pages));
}

TEST(ChartServerLimits, APageHoldsItsSocketItsWaitAndItsWakeUp) {
  auto bridge = test::start_test_server();
  const std::size_t before = open_descriptors();
  constexpr std::size_t PAGES = 16;
  std::vector<std::unique_ptr<RawClient>> pages;
  for (std::size_t i = 0; i < PAGES; ++i) {
    pages.push_back(std::make_unique<RawClient>(bridge->port));
    open_page(*pages.back(), bridge->port);
  }
  ASSERT_TRUE(test::wait_for_pages(*bridge->pages, PAGES));
  // Each page: the client's socket here, and three of the server's.
  EXPECT_LE(open_descriptors() - before, PAGES * (1 + 3));
}

TEST(ChartServerWakeUps, APushPutWithoutAWakeUpStillGoesOutOnTheWaitsBound) {
  auto bridge = test::start_test_server();
  auto mt5 = std::make_shared<test::FakeSource>("mt5", "MT5");
  mt5->set_symbols({"EURUSD"});
  add_or_replace_source(*bridge, mt5);
  TestPage page(bridge->port);
  ASSERT_EQ(page.ask(R"({"op":"sub","id":1,"key":"MT5:EURUSD"})"), R"({"id":1,"ok":true})");
  broadcast_quote(*bridge->pages, {"MT5:EURUSD", 1.5, 2.5, 1});
  EXPECT_EQ(page.next(), R"({"ask":2.5,"bid":1.5,"ev":"q","key":"MT5:EURUSD","t":1})");

  // A frame put without waking the page goes out on the wait's own bound.
  const TextFrame frame(R"({"unwoken":true})");
  bridge->pages->clients.with_lock([&](std::vector<PageClient>& clients) {
    ASSERT_EQ(clients.size(), 1u);
    bool wake = false;
    clients[0].tx->put(std::span(&frame, 1), wake);
  });
  EXPECT_EQ(page.next(), R"({"unwoken":true})");
}

}  // namespace
}  // namespace kr
