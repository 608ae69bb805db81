#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/fake_source.hpp"

namespace kr {
namespace {

using test::FakeSource;

std::vector<std::string> ids(const std::vector<SourceHandle>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.emplace_back(s->id());
  return out;
}

struct AppFixture {
  AppState app;
  AppFixture() { app.bridge = std::make_shared<BridgeState>(); }
};

TEST(SourceRegistry, AppendsInOrderAndReplacesInPlace) {
  AppFixture fixture;
  auto& app = fixture.app;
  auto mt5_a = std::make_shared<FakeSource>("mt5", "MT5");
  auto exness = std::make_shared<FakeSource>("exness", "Exness");
  auto mt5_b = std::make_shared<FakeSource>("mt5", "MT5");

  register_mt5_source(app, mt5_a, 0, false);
  register_exness_source(app, exness, 12);
  EXPECT_EQ(ids(snapshot_sources(*app.bridge)), (std::vector<std::string>{"mt5", "exness"}));

  register_mt5_source(app, mt5_b, 40, true);
  const auto list = snapshot_sources(*app.bridge);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"mt5", "exness"}));
  EXPECT_EQ(list[0].get(), mt5_b.get());
  EXPECT_TRUE(mt5_a->stopped);
  EXPECT_FALSE(mt5_b->stopped);
  EXPECT_FALSE(exness->stopped);

  const auto status = app.market_status.copy();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status.at("mt5"), (MarketInfo{40, true}));
  EXPECT_EQ(status.at("exness"), (MarketInfo{12, false}));
}

TEST(SourceRegistry, SnapshotIsACopyThatOutlivesChanges) {
  AppFixture fixture;
  auto& app = fixture.app;
  auto mt5 = std::make_shared<FakeSource>("mt5", "MT5");
  register_mt5_source(app, mt5, 0, false);
  const auto before = snapshot_sources(*app.bridge);
  EXPECT_TRUE(app.bridge->sources.remove("mt5"));
  EXPECT_TRUE(mt5->stopped);
  EXPECT_TRUE(snapshot_sources(*app.bridge).empty());
  ASSERT_EQ(before.size(), 1u);
  // A stopped source keeps working for whoever still holds it.
  EXPECT_TRUE(before[0]->symbols().has_value());
  EXPECT_FALSE(app.bridge->sources.remove("mt5"));
}

TEST(SourceRegistry, RemoveKeepsTheOthersInOrder) {
  AppFixture fixture;
  auto& app = fixture.app;
  register_mt5_source(app, std::make_shared<FakeSource>("mt5", "MT5"), 0, false);
  register_exness_source(app, std::make_shared<FakeSource>("exness", "Exness"), 0);
  app.bridge->sources.remove("mt5");
  EXPECT_EQ(ids(snapshot_sources(*app.bridge)), (std::vector<std::string>{"exness"}));
  register_mt5_source(app, std::make_shared<FakeSource>("mt5", "MT5"), 0, false);
  EXPECT_EQ(ids(snapshot_sources(*app.bridge)), (std::vector<std::string>{"exness", "mt5"}));
}

TEST(SourceRegistry, ReplacingSourcesWhileOtherThreadsTakeSnapshotsLeavesOneOfEach) {
  AppFixture fixture;
  auto& app = fixture.app;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        for (const auto& s : snapshot_sources(*app.bridge)) (void)s->status();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    register_mt5_source(app, std::make_shared<FakeSource>("mt5", "MT5"), 0, false);
    if (i % 3 == 0) register_exness_source(app, std::make_shared<FakeSource>("exness", "E"), 1);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(snapshot_sources(*app.bridge).size(), 2u);
}

TEST(AppStateCellDeathTest, ReadingBeforePublishingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)app_state(), "setup");
}

TEST(AppStateCellDeathTest, PublishOnceThenRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = std::make_shared<AppState>();
        app->data_dir = "/x";
        publish_app_state(app);
        publish_app_state(std::make_shared<AppState>());  // dropped; the cell keeps the first
        std::_Exit(app_state().data_dir == "/x" && app_state_handle() == app ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kr
