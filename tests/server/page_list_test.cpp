#include "server/page_list.hpp"

#include <gtest/gtest.h>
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
  // The third key's JSON form differs from its text, and the last one begins with the
  // first: the match is on the key itself.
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

// Once an unsubscribe has returned, no push of the key reaches the page, however the
// broadcasts that run meanwhile fall.
TEST(PageList, NoPushOfAKeyArrivesAfterItsUnsubscribe) {
  PageList pages;
  // Pages before it in the list make each broadcast's walk long, so that unsubscribes
  // fall in the middle of one (their queues are full at once, so they cost a lock each).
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
      ASSERT_FALSE(q->overflowed()) << "round " << round;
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
  EXPECT_EQ(fa[0].key(), "K");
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
    EXPECT_EQ(frame.key(), "");
  }
}

// One frame put as a broadcast puts it, waking the receiver when due.
PageQueue::PutResult put(PageQueue& q, std::string_view text) {
  const TextFrame frame(text);
  bool wake = false;
  const auto result = q.put(std::span(&frame, 1), wake);
  if (wake) q.wake();
  return result;
}

TEST(PageQueue, BoundAndWake) {
  PageQueue q(100);
  int wakes = 0;
  q.set_wake([&] { ++wakes; });
  EXPECT_EQ(put(q, std::string(40, 'a')), PageQueue::PutResult::Queued);
  EXPECT_EQ(put(q, std::string(40, 'b')), PageQueue::PutResult::Queued);
  EXPECT_EQ(wakes, 1);  // one wake until the receiver drains
  EXPECT_EQ(q.take_all().size(), 2u);
  // Taken but unsent bytes still count against the bound.
  EXPECT_EQ(put(q, std::string(10, 'c')), PageQueue::PutResult::Queued);
  EXPECT_EQ(wakes, 2);
  q.sent(80);
  EXPECT_EQ(put(q, std::string(80, 'd')), PageQueue::PutResult::Queued);
  EXPECT_FALSE(q.overflowed());
  EXPECT_EQ(put(q, std::string(20, 'e')), PageQueue::PutResult::Overflow);
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(put(q, "f"), PageQueue::PutResult::Overflow);
  q.close_receiver();
  EXPECT_EQ(put(q, "g"), PageQueue::PutResult::Gone);
}

}  // namespace
}  // namespace kr
