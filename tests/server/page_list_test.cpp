#include "core/page_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

TEST(PageList, QuotePushText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(quote_push_text({"MT5:X", nan, -inf, -1700000000000}),
            R"({"ask":null,"bid":null,"ev":"q","key":"MT5:X","t":-1700000000000})");
  EXPECT_EQ(quote_push_text({"MT5:X", 1.0, 0.5, 0}),
            R"({"ask":0.5,"bid":1.0,"ev":"q","key":"MT5:X","t":0})");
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

}  // namespace
}  // namespace kr
