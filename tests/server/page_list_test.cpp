#include "core/page_list.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace kr {
namespace {

std::vector<std::string> taken(PageQueue& q) {
  auto all = q.take_all();
  return {all.begin(), all.end()};
}

TEST(PageList, IdsGrowAndNeverRepeat) {
  PageList pages;
  const auto a = join_page(pages, std::make_shared<PageQueue>());
  const auto b = join_page(pages, std::make_shared<PageQueue>());
  leave_page(pages, a);
  const auto c = join_page(pages, std::make_shared<PageQueue>());
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(page_count(pages), 2u);
}

TEST(PageList, BroadcastReachesSubscribedPagesInOrder) {
  PageList pages;
  auto qa = std::make_shared<PageQueue>();
  auto qb = std::make_shared<PageQueue>();
  auto qc = std::make_shared<PageQueue>();
  const auto a = join_page(pages, qa);
  const auto b = join_page(pages, qb);
  join_page(pages, qc);
  subscribe_page(pages, a, "MT5:EURUSD");
  subscribe_page(pages, a, "MT5:EURUSD");
  subscribe_page(pages, b, "MT5:EURUSD");
  subscribe_page(pages, b, "EXNESS:BTCUSD");

  broadcast_quote(pages, {"MT5:EURUSD", 1.1, 1.2, 1});
  broadcast_quote(pages, {"EXNESS:BTCUSD", 2, 3, 2});
  broadcast_quote(pages, {"MT5:EURUSD", 1.3, 1.4, 3});
  broadcast_quote(pages, {"mt5:EURUSD", 1.3, 1.4, 4});

  EXPECT_EQ(taken(*qa), (std::vector<std::string>{
                            R"({"ask":1.2,"bid":1.1,"ev":"q","key":"MT5:EURUSD","t":1})",
                            R"({"ask":1.4,"bid":1.3,"ev":"q","key":"MT5:EURUSD","t":3})"}));
  EXPECT_EQ(taken(*qb).size(), 3u);
  EXPECT_TRUE(taken(*qc).empty());
  EXPECT_EQ(subscribed_keys(pages), (std::set<std::string>{"EXNESS:BTCUSD", "MT5:EURUSD"}));

  unsubscribe_page(pages, a, "MT5:EURUSD");
  unsubscribe_page(pages, a, "never");
  broadcast_quote(pages, {"MT5:EURUSD", 1, 1, 5});
  EXPECT_TRUE(taken(*qa).empty());
  EXPECT_EQ(taken(*qb).size(), 1u);
}

TEST(PageList, UnsubscribeDropsTheKeysQueuedPushes) {
  PageList pages;
  auto q = std::make_shared<PageQueue>();
  const auto a = join_page(pages, q);
  // The second key's JSON form differs from its text: the match is on the push's member.
  for (const char* key : {"K", "J", R"(A"B)", "KK"}) subscribe_page(pages, a, key);
  broadcast_quote(pages, {"K", 1, 1, 1});
  broadcast_quote(pages, {"J", 1, 1, 2});
  broadcast_quote(pages, {R"(A"B)", 1, 1, 3});
  broadcast_quote(pages, {"KK", 1, 1, 4});
  broadcast_quote(pages, {"K", 1, 1, 5});
  unsubscribe_page(pages, a, "K");
  unsubscribe_page(pages, a, R"(A"B)");
  std::vector<std::string> ts;
  for (const auto& text : taken(*q)) ts.push_back(text.substr(text.find("\"t\":")));
  EXPECT_EQ(ts, (std::vector<std::string>{R"("t":2})", R"("t":4})"}));
}

// A broadcast picks its pages under the list's lock and puts after it: one that picked
// the page before its unsubscribe must not land after the unsubscribe has returned.
TEST(PageList, NoPushOfAKeyArrivesAfterItsUnsubscribe) {
  PageList pages;
  // Pages before it in the list make the time between a broadcast's choice and its put to
  // this page long (their queues are full at once, so they cost a lock each).
  for (int i = 0; i < 1000; ++i)
    subscribe_page(pages, join_page(pages, std::make_shared<PageQueue>(1)), "K");
  auto q = std::make_shared<PageQueue>();
  std::atomic<int> wakes{0};  // the first put after each take wakes the page
  q->set_wake([&] {
    ++wakes;
    wakes.notify_all();
  });
  const auto a = join_page(pages, q);
  std::atomic<std::int64_t> sent{0};
  std::jthread producer([&](std::stop_token stop) {
    for (std::int64_t t = 1; !stop.stop_requested(); ++t) {
      broadcast_quote(pages, {"K", 1, 1, t});
      sent = t;
      sent.notify_all();
    }
  });
  // Taken as the page's thread takes them: written, so no longer counted against the bound.
  const auto take = [&] {
    auto frames = q->take_all();
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.payload().size();
    q->sent(bytes);
    return frames;
  };
  for (int round = 0; round < 20; ++round) {
    subscribe_page(pages, a, "K");
    // Until a push of this round has come through, then away again.
    for (;;) {
      const int seen = wakes.load();
      if (!take().empty()) break;
      ASSERT_FALSE(q->failed()) << "round " << round;
      wakes.wait(seen);
    }
    unsubscribe_page(pages, a, "K");
    ASSERT_TRUE(take().empty()) << "round " << round;
    // Two more broadcasts have run whole: a put chosen before the change would be in.
    const auto after = sent.load();
    for (auto now = after; now < after + 2; now = sent.load()) sent.wait(now);
    ASSERT_TRUE(take().empty()) << "round " << round;
  }
}

TEST(PageList, QuotePushText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(quote_push_text({"MT5:X", nan, -inf, -1700000000000}),
            R"({"ask":null,"bid":null,"ev":"q","key":"MT5:X","t":-1700000000000})");
  EXPECT_EQ(quote_push_text({"MT5:X", 1.0, 0.5, 0}),
            R"({"ask":0.5,"bid":1,"ev":"q","key":"MT5:X","t":0})");
}

TEST(PageList, BroadcastDropsPageWhoseReceiverIsGone) {
  PageList pages;
  auto qa = std::make_shared<PageQueue>();
  auto qb = std::make_shared<PageQueue>();
  const auto a = join_page(pages, qa);
  const auto b = join_page(pages, qb);
  subscribe_page(pages, a, "K");
  subscribe_page(pages, b, "K");
  qa->close_receiver();
  broadcast_quote(pages, {"K", 1, 1, 1});
  pages.clients.with_lock([&](auto& clients) {
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].id, b);
  });
  EXPECT_EQ(qa.use_count(), 1);  // the list let go of the sending end
}

TEST(PageList, BatchWakesEachPageOnceAndKeepsOrder) {
  PageList pages;
  auto qa = std::make_shared<PageQueue>();
  auto qb = std::make_shared<PageQueue>();
  int wakes_a = 0, wakes_b = 0;
  qa->set_wake([&] { ++wakes_a; });
  qb->set_wake([&] { ++wakes_b; });
  const auto a = join_page(pages, qa);
  const auto b = join_page(pages, qb);
  subscribe_page(pages, a, "K1");
  subscribe_page(pages, a, "K2");
  subscribe_page(pages, b, "K2");
  const std::vector<Quote> batch{
      {"K1", 1, 1, 1}, {"K2", 2, 2, 2}, {"K3", 3, 3, 3}, {"K1", 4, 4, 4}};
  broadcast_quotes(pages, batch);
  EXPECT_EQ(wakes_a, 1);
  EXPECT_EQ(wakes_b, 1);
  std::vector<std::string> ts;
  for (const auto& text : taken(*qa)) ts.push_back(text.substr(text.find("\"t\":")));
  EXPECT_EQ(ts, (std::vector<std::string>{R"("t":1})", R"("t":2})", R"("t":4})"}));
  EXPECT_EQ(taken(*qb), std::vector<std::string>{R"({"ask":2,"bid":2,"ev":"q","key":"K2","t":2})"});
}

// What an eventfd was written since the last look (0 when nothing).
std::uint64_t wake_count(int fd) {
  std::uint64_t n = 0;
  return ::read(fd, &n, sizeof n) == sizeof n ? n : 0;
}

TEST(PageList, ShortBroadcastWakesEachPageAndWideOneWakesAllAtOnce) {
  PageList pages;
  ASSERT_GE(pages.wake_all_fd(), 0);
  std::vector<PageSender> hearing;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto q = std::make_shared<PageQueue>();
    ASSERT_GE(q->wake_fd(), 0);
    q->hear_wake_all();
    ids.push_back(join_page(pages, q));
    hearing.push_back(q);
  }
  // A page woken by a callback does not hear the shared wake-up and is always woken alone.
  auto deaf = std::make_shared<PageQueue>();
  int deaf_wakes = 0;
  deaf->set_wake([&] { ++deaf_wakes; });
  const auto deaf_id = join_page(pages, deaf);
  for (auto id : ids) subscribe_page(pages, id, "ALL");
  subscribe_page(pages, deaf_id, "ALL");
  subscribe_page(pages, ids[0], "ONE");
  subscribe_page(pages, ids[0], "HALF");
  subscribe_page(pages, ids[1], "HALF");

  struct Case {
    const char* key;
    std::uint64_t shared;             // writes of the shared wake-up
    std::vector<std::uint64_t> own;   // writes of each hearing page's own
    int deaf;                         // calls of the callback
    std::vector<std::size_t> frames;  // frames queued for each hearing page
  };
  const std::vector<Case> cases{
      {"ALL", 1, {0, 0, 0, 0}, 1, {1, 1, 1, 1}},
      {"ONE", 0, {1, 0, 0, 0}, 0, {1, 0, 0, 0}},
      {"HALF", 1, {0, 0, 0, 0}, 0, {1, 1, 0, 0}},
      {"NONE", 0, {0, 0, 0, 0}, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    deaf_wakes = 0;
    broadcast_quote(pages, {c.key, 1, 1, 1});
    EXPECT_EQ(wake_count(pages.wake_all_fd()), c.shared);
    for (std::size_t i = 0; i < hearing.size(); ++i) {
      EXPECT_EQ(wake_count(hearing[i]->wake_fd()), c.own[i]) << i;
      EXPECT_EQ(hearing[i]->take_all().size(), c.frames[i]) << i;
    }
    EXPECT_EQ(deaf_wakes, c.deaf);
    deaf->take_all();
  }
}

TEST(PageList, FramesAreSharedAndWholeOnTheWire) {
  PageList pages;
  auto qa = std::make_shared<PageQueue>();
  auto qb = std::make_shared<PageQueue>();
  subscribe_page(pages, join_page(pages, qa), "K");
  subscribe_page(pages, join_page(pages, qb), "K");
  broadcast_quote(pages, {"K", 1.5, 2, 3});
  const auto fa = qa->take_all();
  const auto fb = qb->take_all();
  ASSERT_EQ(fa.size(), 1u);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fa[0].bytes().data(), fb[0].bytes().data());  // one block for both pages
  const std::string payload = R"({"ask":2,"bid":1.5,"ev":"q","key":"K","t":3})";
  EXPECT_EQ(fa[0].bytes(), std::string("\x81") + static_cast<char>(payload.size()) + payload);
  // Lengths from 126 bytes on take the 16-bit form, from 65536 the 64-bit form.
  const struct {
    std::size_t size;
    std::string header;
  } cases[] = {
      {125, std::string("\x81\x7d")},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, std::string("\x81\x7e\xff\xff")},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const TextFrame frame(std::string(c.size, 'x'));
    EXPECT_EQ(frame.bytes().substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(frame.payload().size(), c.size);
    EXPECT_EQ(frame.bytes().size(), c.header.size() + c.size);
  }
}

TEST(PageQueue, BoundAndWake) {
  PageQueue q(100);
  int wakes = 0;
  q.set_wake([&] { ++wakes; });
  EXPECT_EQ(q.put(std::string(40, 'a')), PageQueue::PutResult::Queued);
  EXPECT_EQ(q.put(std::string(40, 'b')), PageQueue::PutResult::Queued);
  EXPECT_EQ(wakes, 1);  // one wake until the receiver drains
  EXPECT_EQ(q.take_all().size(), 2u);
  // Taken but unsent bytes still count against the bound.
  EXPECT_EQ(q.put(std::string(10, 'c')), PageQueue::PutResult::Queued);
  EXPECT_EQ(wakes, 2);
  q.sent(80);
  EXPECT_EQ(q.put(std::string(80, 'd')), PageQueue::PutResult::Queued);
  EXPECT_FALSE(q.overflowed());
  EXPECT_EQ(q.put(std::string(20, 'e')), PageQueue::PutResult::Overflow);
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(q.put("f"), PageQueue::PutResult::Overflow);
  q.close_receiver();
  EXPECT_EQ(q.put("g"), PageQueue::PutResult::Gone);
}

// A time for each send, each one far enough from the last not to count as dense.
std::chrono::steady_clock::time_point later_than_dense() {
  static auto at = std::chrono::steady_clock::now();
  return at += 2 * PageQueue::DENSE_GAP;
}

// A stream socket pair: the queue writes to `ours`, the test reads `theirs`.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = UniqueFd(fds[0]);
      theirs = UniqueFd(fds[1]);
    }
  }
  // Everything readable now.
  std::string read_all() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(theirs.get(), buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  UniqueFd ours, theirs;
};

TEST(PageQueue, SendWritesToAnIdlePageAndQueuesOtherwise) {
  const TextFrame a("first"), b("second"), third("third");
  const auto wire = [](std::initializer_list<const TextFrame*> frames) {
    std::string out;
    for (const auto* f : frames) out += f->bytes();
    return out;
  };
  struct Case {
    const char* name;
    void (*before)(PageQueue&);  // the state the page is in
    bool written;                // the frames went straight to the socket
  };
  const Case cases[] = {
      {"idle", [](PageQueue&) {}, true},
      {"something queued", [](PageQueue& q) { q.put("older"); }, false},
      {"receiver takes again soon",
       [](PageQueue& q) {
         std::vector<TextFrame> into;
         q.take_all(into, true);
       },
       false},
      {"writes stopped", [](PageQueue& q) { q.stop_direct_writes(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    PageQueue q;
    int wakes = 0;
    q.set_wake([&] { ++wakes; });
    q.write_directly(sockets.ours.get());
    c.before(q);
    bool wake = false;
    const TextFrame frames[] = {a, b};
    EXPECT_EQ(q.send_quiet(frames, wake, later_than_dense()), PageQueue::PutResult::Queued);
    if (c.written) {
      EXPECT_FALSE(wake);
      EXPECT_EQ(sockets.read_all(), wire({&a, &b}));
      EXPECT_TRUE(q.take_all().empty());
    } else {
      EXPECT_EQ(sockets.read_all(), "");
      const auto queued = q.take_all();
      ASSERT_GE(queued.size(), 2u);
      EXPECT_EQ(queued[queued.size() - 2].bytes(), a.bytes());
      EXPECT_EQ(queued.back().bytes(), b.bytes());
    }
  }
  {  // While the receiver holds the writer lock, frames queue and it is woken.
    SocketPair sockets;
    PageQueue q;
    q.write_directly(sockets.ours.get());
    std::lock_guard held(q.writer());
    bool wake = false;
    EXPECT_EQ(q.send_quiet(std::span(&third, 1), wake, later_than_dense()),
              PageQueue::PutResult::Queued);
    EXPECT_TRUE(wake);
    EXPECT_EQ(sockets.read_all(), "");
    EXPECT_EQ(q.take_all().size(), 1u);
  }
  {  // Pushes closer together than the dense gap are queued, for the receiver to batch.
    SocketPair sockets;
    PageQueue q;
    q.write_directly(sockets.ours.get());
    const auto at = later_than_dense();
    bool wake = false;
    q.send_quiet(std::span(&a, 1), wake, at);
    EXPECT_FALSE(wake);
    q.send_quiet(std::span(&b, 1), wake, at + PageQueue::DENSE_GAP / 2);
    EXPECT_TRUE(wake);
    EXPECT_EQ(sockets.read_all(), a.bytes());
    EXPECT_EQ(q.take_all().size(), 1u);
  }
}

// A queue that writes to a socket whose send buffer is small, its wake-ups counted.
struct SmallSocketQueue {
  SmallSocketQueue() {
    const int small = 4096;
    ::setsockopt(sockets.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    q.set_wake([this] { ++wakes; });
    q.write_directly(sockets.ours.get());
  }
  SocketPair sockets;
  PageQueue q;
  int wakes = 0;
};

TEST(PageQueue, SocketRemainderGoesFirstAndFailureIsReported) {
  SmallSocketQueue fixture;
  ASSERT_TRUE(fixture.sockets.ours.valid());
  auto& [sockets, q, wakes] = fixture;
  // Frames of 1000 bytes until the socket takes one in part.
  std::string expected;
  std::vector<TextFrame> sent;
  for (int i = 0; i < 10000 && !q.partly_written(); ++i) {
    sent.emplace_back(std::string(1000, static_cast<char>('a' + i % 26)));
    bool wake = false;
    ASSERT_EQ(q.send_quiet(std::span(&sent.back(), 1), wake, later_than_dense()),
              PageQueue::PutResult::Queued);
    if (wake) q.wake();
    if (q.partly_written() || wake) break;
  }
  // Either a frame went out in part, or the socket was full at a frame's edge.
  EXPECT_EQ(wakes, 1);
  const TextFrame later("later");
  bool wake = false;
  q.send_quiet(std::span(&later, 1), wake, later_than_dense());  // queued behind the remainder
  std::vector<TextFrame> rest;
  const std::size_t written = q.take_all(rest);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].bytes(), sent.back().bytes());
  EXPECT_EQ(rest[1].bytes(), later.bytes());
  // What the socket holds and the remainder make every frame whole, in order.
  std::string wire = sockets.read_all();
  wire += rest[0].bytes().substr(written);
  std::string want;
  for (const auto& f : sent) want += f.bytes();
  EXPECT_EQ(wire, want);
  EXPECT_FALSE(q.failed());

  // The page's end of the connection goes away: the next write fails and wakes it.
  sockets.theirs = UniqueFd();
  wakes = 0;
  bool woke = false;
  EXPECT_EQ(q.send_quiet(std::span(&later, 1), woke, later_than_dense()),
            PageQueue::PutResult::Queued);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(q.failed());
  EXPECT_FALSE(q.overflowed());

  // Once the receiver is closed nothing is written or queued.
  SocketPair other;
  PageQueue closed;
  closed.write_directly(other.ours.get());
  closed.close_receiver();
  EXPECT_EQ(closed.send_quiet(std::span(&later, 1), woke, later_than_dense()),
            PageQueue::PutResult::Gone);
  EXPECT_EQ(other.read_all(), "");
}

TEST(PageQueue, WideBroadcastIsWrittenByAWriterOrLeftToTheReceiver) {
  const TextFrame a("first"), b("second");
  const TextFrame frames[] = {a, b};
  const std::string wire = std::string(a.bytes()) + std::string(b.bytes());
  struct Case {
    const char* name;
    void (*before)(PageQueue&);  // the state the page is in when the frames are put
    bool hand;                   // given to a writer
    bool woken_by_put;
    bool hold_writer;  // the receiver holds the writer lock while the writer comes
    bool written;      // the writer wrote the frames
    int woken_by_writer;
  };
  const Case cases[] = {
      {"idle", [](PageQueue&) {}, true, false, false, true, 0},
      {"receiver busy", [](PageQueue&) {}, true, false, true, false, 1},
      {"receiver takes again soon",
       [](PageQueue& q) {
         std::vector<TextFrame> into;
         q.take_all(into, true);
       },
       false, false, false, false, 0},
      {"writes stopped", [](PageQueue& q) { q.stop_direct_writes(); }, false, true, false, false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    PageQueue q;
    int wakes = 0;
    q.set_wake([&] { ++wakes; });
    q.write_directly(sockets.ours.get());
    c.before(q);
    bool hand = false, wake = false;
    EXPECT_EQ(q.put_for_writer(frames, hand, wake), PageQueue::PutResult::Queued);
    EXPECT_EQ(hand, c.hand);
    EXPECT_EQ(wake, c.woken_by_put);
    if (hand) {
      // Handed over once until the writer has been.
      bool again = false;
      EXPECT_EQ(q.put_for_writer(std::span(&b, 1), again, wake), PageQueue::PutResult::Queued);
      EXPECT_FALSE(again);
      std::vector<TextFrame> batch;
      {
        std::unique_lock held(q.writer(), std::defer_lock);
        if (c.hold_writer) held.lock();
        q.write_queued(batch);
      }
      EXPECT_TRUE(batch.empty());
    }
    EXPECT_EQ(wakes, c.woken_by_writer);
    const auto queued = q.take_all();
    if (c.written) {
      EXPECT_EQ(sockets.read_all(), wire + std::string(b.bytes()));
      EXPECT_TRUE(queued.empty());
    } else {
      EXPECT_EQ(sockets.read_all(), "");
      ASSERT_EQ(queued.size(), hand ? 3u : 2u);
      EXPECT_EQ(queued[0].bytes(), a.bytes());
    }
  }
}

TEST(PageQueue, WriterQueuesTheSocketsRemainderFirstAndReportsFailure) {
  SmallSocketQueue fixture;
  ASSERT_TRUE(fixture.sockets.ours.valid());
  auto& [sockets, q, wakes] = fixture;
  // Far more than the socket takes, in 1000-byte frames.
  std::vector<TextFrame> sent;
  for (int i = 0; i < 200; ++i)
    sent.emplace_back(std::string(1000, static_cast<char>('a' + i % 26)));
  bool hand = false, wake = false;
  ASSERT_EQ(q.put_for_writer(sent, hand, wake), PageQueue::PutResult::Queued);
  ASSERT_TRUE(hand);
  std::vector<TextFrame> batch;
  q.write_queued(batch);
  EXPECT_EQ(wakes, 1);  // to wait for the socket
  const TextFrame later("later");
  q.put(later);  // behind the remainder; the receiver is already woken
  EXPECT_EQ(wakes, 1);
  std::vector<TextFrame> rest;
  const std::size_t written = q.take_all(rest);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest.back().bytes(), later.bytes());
  std::string wire = sockets.read_all();
  for (std::size_t i = 0; i + 1 < rest.size(); ++i)
    wire += rest[i].bytes().substr(i == 0 ? written : 0);
  std::string want;
  for (const auto& f : sent) want += f.bytes();
  EXPECT_EQ(wire, want);
  EXPECT_FALSE(q.failed());

  // The page's end goes away: the writer's next write fails and wakes the receiver.
  sockets.theirs = UniqueFd();
  wakes = 0;
  hand = false;
  q.put_for_writer(std::span(&later, 1), hand, wake);
  ASSERT_TRUE(hand);
  q.write_queued(batch);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(q.failed());

  // A closed receiver takes nothing more.
  SocketPair other;
  PageQueue closed;
  closed.write_directly(other.ours.get());
  closed.close_receiver();
  hand = false;
  EXPECT_EQ(closed.put_for_writer(std::span(&later, 1), hand, wake), PageQueue::PutResult::Gone);
  EXPECT_FALSE(hand);
  EXPECT_EQ(other.read_all(), "");
}

TEST(PageList, WideBroadcastIsWrittenWithoutWakingThePages) {
  for (const unsigned writers : {1u, 2u}) {
    SCOPED_TRACE(writers);
    PageList pages;
    pages.wide_writers = writers;
    std::vector<std::unique_ptr<SocketPair>> sockets;
    std::vector<PageSender> queues;
    for (int i = 0; i < 20; ++i) {
      sockets.push_back(std::make_unique<SocketPair>());
      auto q = std::make_shared<PageQueue>();
      ASSERT_GE(q->wake_fd(), 0);
      q->write_directly(sockets.back()->ours.get());
      subscribe_page(pages, join_page(pages, q), "K");
      queues.push_back(q);
    }
    const Quote quotes[] = {{"K", 1, 2, 1}, {"K", 1, 2, 2}};
    broadcast_quotes(pages, quotes);
    std::string want;
    for (const auto& q : quotes) want += TextFrame(quote_push_text(q)).bytes();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      std::string got;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{sockets[i]->theirs.get(), POLLIN, 0};
        ::poll(&p, 1, 100);
        got += sockets[i]->read_all();
      }
      EXPECT_EQ(got, want) << i;
      EXPECT_EQ(wake_count(queues[i]->wake_fd()), 0u) << i;
    }
  }  // the writers stop with their page list
}

}  // namespace
}  // namespace kr
