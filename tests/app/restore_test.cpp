// Saved sources coming back at start-up, against the simulated terminal and broker.
#include "app/restore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup.hpp"
#include "program_peers.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"
#include "support/heap_watch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test::no_session_bus(home.path()).c_str(), 1);
    config.token = std::string(64, 'd');
  }
  void TearDown() override {
    if (!app) return;
    finish_loaders();
    for (const auto& s : snapshot_sources(*app->bridge)) s->stop();
  }

  // The market-list loaders hold the program state until their list is in. A loader
  // still inside a TLS exchange when the test process exits would race the library's
  // clean-up at exit, so each restore waits for its loaders to end.
  void finish_loaders() {
    EXPECT_TRUE(wait_for([&] { return app.use_count() == 1; }))
        << "a market-list loader still runs";
  }

  std::string seal(const std::string& text) { return *protect_secret(text); }
  std::string mt5_saved() { return seal(test::mt5_pasted_text()); }
  std::string exness_saved(std::string gateway = "") {
    return seal(exness_key_to_json({std::move(gateway), "42", "key-1", test::SIM_SEED}));
  }

  // Steps 8 to 12 of start-up, with the peers' clients.
  void restore() {
    StartEnv env;
    env.data_dir = home / "data";
    app = build_app_state(env, config);
    restore_mt5(*app, config, peers.factory());
    restore_exness(*app, config, peers.factory());
    start_market_loaders(app);
  }
  std::vector<std::string> registered_ids() {
    std::vector<std::string> ids;
    for (const auto& s : snapshot_sources(*app->bridge)) ids.emplace_back(s->id());
    return ids;
  }
  bool wait_for(const std::function<bool()>& done) { return test::eventually(done); }
  MarketInfo markets(const std::string& id) {
    const auto m = app->market_status.copy();
    const auto it = m.find(id);
    return it == m.end() ? MarketInfo{99999, true} : it->second;
  }

  test::TempDir home;
  test::Peers peers;
  Config config;
  AppStateHandle app;
};

TEST_F(RestoreTest, BothKeysComeBackWithoutANetworkCallAndTheLoadersCount) {
  config.mt5 = mt5_saved();
  config.exness = exness_saved("https://api." + std::string(settings::BROKER_API_DOMAIN));
  peers.terminal.command({{"cmd", "reset"}});
  StartEnv env;
  env.data_dir = home / "data";
  app = build_app_state(env, config);
  restore_mt5(*app, config, peers.factory());
  restore_exness(*app, config, peers.factory());
  // Registered with 0 markets, MT5 first and without trade permission; the current MT5
  // source is the restored one.
  EXPECT_EQ(registered_ids(), (std::vector<std::string>{"mt5", "exness"}));
  EXPECT_EQ(markets("mt5"), (MarketInfo{0, false}));
  EXPECT_EQ(markets("exness"), (MarketInfo{0, false}));
  EXPECT_EQ(app->mt5_source.copy(), snapshot_sources(*app->bridge)[0]);
  EXPECT_EQ(app->config.copy(), config);

  start_market_loaders(app);
  ASSERT_TRUE(
      wait_for([&] { return markets("mt5").markets > 0 && markets("exness").markets > 0; }));
  EXPECT_TRUE(markets("mt5").trade_allowed);
  EXPECT_EQ(markets("exness"), (MarketInfo{3, false}));
  EXPECT_GE(peers.terminal.calls("get_marketwatch_symbols"), 1);
}

TEST_F(RestoreTest, KeysThatCannotBeUsedAreSkippedAndKeptAsStored) {
  struct Case {
    const char* name;
    std::function<void(Config&)> damage;
    std::vector<std::string> restored;
  };
  UserKey other_user(home / "other-user/secret.key");
  const Case cases[] = {
      {"MT5 sealed under another user's key",
       [&](Config& c) { c.mt5 = *protect_secret(test::mt5_pasted_text(), other_user); },
       {"exness"}},
      {"Exness sealed under another user's key",
       [&](Config& c) {
         c.exness =
             *protect_secret(exness_key_to_json({"", "42", "key-1", test::SIM_SEED}), other_user);
       },
       {"mt5"}},
      {"damaged text", [&](Config& c) { c.mt5 = "not base64 at all"; }, {"exness"}},
      {"MT5 text without a key", [&](Config& c) { c.mt5 = seal("no key here"); }, {"exness"}},
      {"incomplete Exness key",
       [&](Config& c) { c.exness = seal(R"({"gateway":"","account":"42","api_key":"k"})"); },
       {"mt5"}},
      {"Exness key that is not JSON", [&](Config& c) { c.exness = seal("42:key-1"); }, {"mt5"}},
      {"nothing saved",
       [](Config& c) {
         c.mt5.reset();
         c.exness.reset();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.mt5 = mt5_saved();
    config.exness = exness_saved();
    c.damage(config);
    restore();
    EXPECT_EQ(registered_ids(), c.restored);
    EXPECT_EQ(app->config.copy(), config);  // the stored texts as they were
    EXPECT_EQ(app->mt5_source.copy() != nullptr,
              std::ranges::find(c.restored, "mt5") != c.restored.end());
    finish_loaders();
    for (const auto& s : snapshot_sources(*app->bridge)) s->stop();
  }
}

TEST_F(RestoreTest, OpenedKeysAreWipedBeforeTheirMemoryIsFreed) {
  config.mt5 = mt5_saved();
  config.exness = exness_saved();
  // Texts found only in the saved MT5 text and in the saved Exness key's JSON.
  const std::vector<std::string> needles = {R"("mcpServers")",
                                            R"("api_key":"key-1","private_key":")"};
  {
    test::HeapWatch watch(needles);
    restore();
    for (std::size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(watch.freed_holding(i), 0u) << needles[i];
  }
  EXPECT_EQ(registered_ids(), (std::vector<std::string>{"mt5", "exness"}));
}

TEST_F(RestoreTest, AnEmptyStoredGatewayUsesTheDefaultOne) {
  config.exness = exness_saved("");
  restore();
  ASSERT_EQ(registered_ids(), std::vector<std::string>{"exness"});
  // The default gateway's names resolve to the broker simulator here.
  ASSERT_TRUE(wait_for([&] { return markets("exness").markets == 3; }));
  EXPECT_EQ(snapshot_sources(*app->bridge)[0]->status(), "ok");
}

// A saved private key in PKCS#8 version 2 comes back and serves its markets. One whose
// public key is not its own is registered too (start-up reads no key), but it never
// gets a client: no markets, and its status says why.
TEST_F(RestoreTest, Pkcs8VersionTwoKeys) {
  config.exness = seal(exness_key_to_json({"", "42", "key-1", test::SIM_KEY_PKCS8_V2}));
  restore();
  ASSERT_EQ(registered_ids(), std::vector<std::string>{"exness"});
  ASSERT_TRUE(wait_for([&] { return markets("exness").markets == 3; }));
  EXPECT_EQ(snapshot_sources(*app->bridge)[0]->status(), "ok");
  finish_loaders();
  for (const auto& s : snapshot_sources(*app->bridge)) s->stop();

  config.exness =
      seal(exness_key_to_json({"", "42", "key-1", test::SIM_KEY_PKCS8_V2_WRONG_PUBLIC}));
  restore();
  ASSERT_EQ(registered_ids(), std::vector<std::string>{"exness"});
  const auto source = snapshot_sources(*app->bridge)[0];
  EXPECT_TRUE(wait_for(
      [&] { return source->status() == "error: khoá PEM không đọc được / unreadable PEM key"; }));
  EXPECT_EQ(markets("exness"), (MarketInfo{0, false}));
  // Its loader would ask again in 30 s; a source taken out of the registry ends it.
  app->bridge->sources.remove("exness");
}

}  // namespace
}  // namespace kr
