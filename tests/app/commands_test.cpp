// The command handler and the status record, against the simulated terminal and broker.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/startup.hpp"
#include "build_settings.hpp"
#include "program_peers.hpp"
#include "server/page_list.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"
#include "support/fake_source.hpp"
#include "support/files.hpp"
#include "support/heap_watch.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeSource;

using test::read_text;

// One program state with its data folder and key file, a fake shell and the handler.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file goes with this test (each test runs in a process of its own).
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test::no_session_bus(home.path()).c_str(), 1);
    StartEnv env;
    env.port = 4321;
    env.data_dir = home / "data";
    Config config;
    config.token = std::string(64, 'c');
    config.lang = "vi";
    app = build_app_state(env, config);
    exe = home / "opt/kestrova-bridge";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "program";
    autostart = {
        .running_executable = [this]() -> Result<fs::path> { return exe; },
        .local_app_data = [this] { return home / "local"; },
        .temp_folder = [this] { return home / "tmp"; },
        .config_home = [this] { return home / "config"; },
    };
    make_context(default_source_factory());
  }
  void TearDown() override {
    // The worker threads of connected sources end on their own once stopped.
    for (const auto& s : snapshot_sources(*app->bridge)) s->stop();
  }

  void make_context(SourceFactory sources) {
    context.app = [this] { return app; };
    context.shell = &shell;
    context.commands = std::make_shared<Commands>(std::move(sources), autostart);
    context.pool = std::make_shared<TaskPool>(CONNECT_WORKERS);
  }

  // One call as the shell makes it; the connects are answered through the main-thread
  // queue, which this thread runs.
  Result<Json> call(const std::string& command, const Json& args = Json::object(),
                    std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::optional<Result<Json>> answer;
    int answers = 0;
    handle_invoke(context, command, args, [&](Result<Json> r) {
      ++answers;
      answer = std::move(r);
    });
    EXPECT_TRUE(shell.pump_until([&] { return answer.has_value(); }, limit)) << command;
    EXPECT_EQ(answers, 1);
    return answer.value_or(fail("no answer"));
  }

  std::optional<Config> saved() { return parse_config(read_text(home / "data/config.json")); }

  test::TempDir home;
  fs::path exe;
  AutostartSystem autostart;
  AppStateHandle app;
  test::FakeShell shell;
  CommandContext context;
};

TEST_F(CommandsTest, StatusWithNoSource) {
  const auto r = call("status");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Json{{"autostart", false},
                      {"exness", {{"saved", false}}},
                      {"lang", "vi"},
                      {"listen_error", nullptr},
                      {"listening", true},
                      {"mt5", {{"saved", false}}},
                      {"pages", 0},
                      {"port", 4321}}));
  // Keys in byte-wise order, compact.
  EXPECT_EQ(to_json_text(*r),
            R"({"autostart":false,"exness":{"saved":false},"lang":"vi","listen_error":null,)"
            R"("listening":true,"mt5":{"saved":false},"pages":0,"port":4321})");
}

TEST_F(CommandsTest, StatusOfRegisteredSourcesPagesAndTheListener) {
  struct Case {
    std::string text;
    std::string state;
    std::string error;
  };
  const Case cases[] = {
      {"connecting", "connecting", ""},
      {"ok", "ok", ""},
      {"error: HTTP 500", "error", "HTTP 500"},
      {"error: ", "error", ""},
      {"error:", "error:", ""},  // without the space it is passed through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mt5 = std::make_shared<FakeSource>("mt5", "MT5");
    mt5->set_status(c.text);
    register_mt5_source(*app, mt5, 71, true);
    const Json s = status(*app);
    EXPECT_EQ(s["mt5"], (Json{{"error", c.error},
                              {"markets", 71},
                              {"saved", true},
                              {"state", c.state},
                              {"trade_allowed", true}}));
  }
  // A registered source without a market entry: 0 and false.
  register_exness_source(*app, std::make_shared<FakeSource>("exness", "Exness"), 5);
  app->market_status.with_lock([](MarketStatus& m) { m.erase("exness"); });
  EXPECT_EQ(status(*app)["exness"], (Json{{"error", ""},
                                          {"markets", 0},
                                          {"saved", true},
                                          {"state", "connecting"},
                                          {"trade_allowed", false}}));
  // Pages and the listener's failure.
  for (int i = 0; i < 3; ++i) (void)join_page(*app->bridge->pages, std::make_shared<PageQueue>());
  app->listen_error.set("Address already in use (os error 98)");
  const Json s = status(*app);
  EXPECT_EQ(s["pages"], 3);
  EXPECT_EQ(s["listening"], false);
  EXPECT_EQ(s["listen_error"], "Address already in use (os error 98)");
  EXPECT_EQ(s["lang"], "vi");
}

TEST_F(CommandsTest, MissingOrMistypedArgumentsAreRefusedAndNothingRuns) {
  const std::string before = read_text(home / "data/config.json");
  struct Case {
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"remove", Json::object()},
      {"remove", {{"id", 7}}},
      {"remove", {{"ID", "mt5"}}},
      {"set_lang", {{"lang", nullptr}}},
      {"autostart", {{"on", "true"}}},
      {"autostart", {{"on", 1}}},
      {"open_link", Json::object()},
      {"connect_mt5", {{"text", Json::array()}}},
      {"connect_exness", {{"account", "1"}, {"apiKey", "k"}, {"privateKey", "p"}}},
      {"connect_exness", {{"account", 1}, {"apiKey", "k"}, {"privateKey", "p"}, {"gateway", ""}}},
      {"Status", Json::object()},
      {"status ", Json::object()},
      {"exec", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value());  // a rejected call, not an answer
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(shell.opened.empty());
  EXPECT_EQ(read_text(home / "data/config.json"), before);
  EXPECT_FALSE(fs::exists(home / "config"));
  EXPECT_TRUE(snapshot_sources(*app->bridge).empty());
}

TEST_F(CommandsTest, RemoveTakesTheKeyAndTheSourceAway) {
  auto mt5 = std::make_shared<FakeSource>("mt5", "MT5");
  app->mt5_source.set(mt5);
  register_mt5_source(*app, mt5, 10, true);
  app->config.with_lock([](Config& c) {
    c.mt5 = "sealed-mt5";
    c.exness = "sealed-exness";
  });

  // Exness while only MT5 runs: saved without it, nothing stopped.
  EXPECT_EQ(call("remove", {{"id", "exness"}}), Result<Json>(Json{{"ok", true}}));
  EXPECT_FALSE(saved()->exness.has_value());
  EXPECT_EQ(saved()->mt5, "sealed-mt5");
  EXPECT_FALSE(mt5->stopped.load());

  // Ids compare exactly.
  for (const char* id : {"MT5", "", "mt5 ", "other"}) {
    EXPECT_EQ(call("remove", {{"id", id}}),
              Result<Json>(Json{{"error", "unknown source"}, {"ok", false}}))
        << id;
  }
  EXPECT_EQ(saved()->mt5, "sealed-mt5");

  EXPECT_EQ(call("remove", {{"id", "mt5"}}), Result<Json>(Json{{"ok", true}}));
  EXPECT_TRUE(mt5->stopped.load());
  EXPECT_TRUE(snapshot_sources(*app->bridge).empty());
  EXPECT_TRUE(app->market_status.copy().empty());
  EXPECT_EQ(app->mt5_source.copy(), nullptr);
  EXPECT_EQ(saved(), app->config.copy());
  EXPECT_FALSE(saved()->mt5.has_value());
}

TEST_F(CommandsTest, RemoveWhoseSaveFailsKeepsTheSourceRunning) {
  auto mt5 = std::make_shared<FakeSource>("mt5", "MT5");
  register_mt5_source(*app, mt5, 1, false);
  app->config.with_lock([](Config& c) { c.mt5 = "sealed"; });
  // The data folder cannot be written: a file sits where the temporary file goes.
  fs::create_directories(home / "data/config.json.tmp");
  const auto r = call("remove", {{"id", "mt5"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_FALSE((*r)["error"].get<std::string>().empty());
  EXPECT_FALSE(app->config.copy().mt5.has_value());  // cleared in memory
  EXPECT_FALSE(mt5->stopped.load());
  EXPECT_EQ(snapshot_sources(*app->bridge).size(), 1u);
}

TEST_F(CommandsTest, SetLangStoresEnOrVi) {
  const std::pair<Json, std::string> cases[] = {
      {"en", "en"},       {"EN", "vi"}, {"", "vi"},
      {"en ", "vi"},      {"fr", "vi"}, {std::string(100000, 'x'), "vi"},
      {"\xff\xfe", "vi"}, {"en", "en"},
  };
  int menus = 0;
  for (const auto& [lang, stored] : cases) {
    EXPECT_EQ(call("set_lang", {{"lang", lang}}), Result<Json>(Json{{"ok", true}}));
    EXPECT_EQ(app->config.copy().lang, stored);
    EXPECT_EQ(saved()->lang, stored);
    EXPECT_EQ(shell.menus, ++menus);  // the tray menu follows
    EXPECT_EQ((*call("status"))["lang"], stored);
  }
  // A failed save: the language still changes in memory and in the menu.
  fs::create_directories(home / "data/config.json.tmp");
  const auto r = call("set_lang", {{"lang", "vi"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ(app->config.copy().lang, "vi");
  EXPECT_EQ(shell.menus, menus + 1);
}

TEST_F(CommandsTest, LinksAndTheChartPage) {
  for (const auto& link : OPEN_LINKS) {
    EXPECT_EQ(call("open_link", {{"which", link.key}}), Result<Json>(Json(nullptr)));
  }
  EXPECT_EQ(call("open_link", {{"which", "EXNESS_SIGNUP"}}), Result<Json>(Json(nullptr)));
  EXPECT_EQ(call("open_link", {{"which", "https://evil.example/"}}), Result<Json>(Json(nullptr)));
  EXPECT_EQ(shell.opened,
            (std::vector<std::string>{settings::LINK_EXNESS_SIGNUP, settings::LINK_EXNESS_KEYS,
                                      settings::LINK_MT5_MCP}));
  EXPECT_TRUE(std::string_view(settings::LINK_EXNESS_SIGNUP).ends_with("?source=app"));
  EXPECT_TRUE(std::string_view(settings::LINK_EXNESS_KEYS)
                  .ends_with("/authentication/api-key-and-host-setup"));
  EXPECT_TRUE(std::string_view(settings::LINK_MT5_MCP)
                  .ends_with("/en/terminal/help/mcp_and_ai/capabilities"));
  // The chart page through the shell's chart opener, the tray menu's own.
  shell.opened.clear();
  EXPECT_EQ(call("open_chart"), Result<Json>(Json(nullptr)));
  EXPECT_EQ(shell.charts, 1);
  EXPECT_TRUE(shell.opened.empty());
}

TEST_F(CommandsTest, EveryConnectReplyIsReleasedOnTheMainThread) {
  // The reply holds the page's call (in the program, the toolkit's objects): its last
  // reference must go on the main thread, even when the worker is the last to let go of
  // its part of the task, as here.
  shell.poster_waits = true;
  struct Tracker {
    std::thread::id* released_on;
    ~Tracker() { *released_on = std::this_thread::get_id(); }
  };
  const std::pair<std::string, Json> calls[] = {
      {"connect_mt5", {{"text", ""}}},
      {"connect_exness", {{"account", ""}, {"apiKey", ""}, {"privateKey", ""}, {"gateway", ""}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    std::thread::id released_on;
    bool answered = false;
    handle_invoke(context, command, args,
                  [tracker = std::make_shared<Tracker>(&released_on), &answered](Result<Json>) {
                    answered = true;
                  });
    ASSERT_TRUE(shell.pump_until([&] { return answered; }));
    context.pool.reset();  // joins the worker: its part of the task is gone
    EXPECT_EQ(released_on, std::this_thread::get_id());
    context.pool = std::make_shared<TaskPool>(CONNECT_WORKERS);
  }
}

TEST_F(CommandsTest, AutostartAnswersTheRealState) {
  EXPECT_EQ(call("autostart", {{"on", true}}),
            Result<Json>(Json{{"autostart", true}, {"ok", true}}));
  EXPECT_EQ((*call("status"))["autostart"], true);
  EXPECT_TRUE(fs::exists(home / "config/autostart/kestrova-bridge.desktop"));
  EXPECT_EQ(call("autostart", {{"on", false}}),
            Result<Json>(Json{{"autostart", false}, {"ok", true}}));
  EXPECT_EQ((*call("status"))["autostart"], false);
  // Off again, and on from a temporary place without a place to copy to: "ok" stays true.
  EXPECT_EQ(call("autostart", {{"on", false}}),
            Result<Json>(Json{{"autostart", false}, {"ok", true}}));
  autostart.running_executable = [this]() -> Result<fs::path> { return home / "tmp/kb"; };
  autostart.local_app_data = [] { return fs::path(); };
  make_context(default_source_factory());
  EXPECT_EQ(call("autostart", {{"on", true}}),
            Result<Json>(Json{{"autostart", false}, {"ok", true}}));
}

TEST_F(CommandsTest, QuitEndsTheProcessWithZeroWhileOtherThreadsRun) {
  EXPECT_EXIT(
      {
        // A thread that uses a static object all the time: static destructors must not
        // run under it.
        static std::string shared(1000, 'x');
        std::thread([] {
          for (;;) {
            volatile std::size_t n = shared.size();
            (void)n;
          }
        }).detach();
        (void)call("quit");
        std::abort();  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the connects, against the simulators ----

class ConnectTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    make_context(peers.factory());
  }
  Json exness_args(std::string gateway = "") const {
    return {{"account", "42"},
            {"apiKey", "key-1"},
            {"privateKey", test::SIM_SEED},
            {"gateway", gateway}};
  }
  // Waits until the source's status text is `text`.
  bool status_becomes(const std::string& id, const std::string& state) {
    return test::eventually([&] { return status(*app)[id].value("state", "") == state; });
  }

  test::Peers peers;
};

TEST_F(ConnectTest, Mt5ConnectsSavesAndRegisters) {
  const std::string text = "  \n" + test::mt5_pasted_text() + "\t ";
  const auto r = call("connect_mt5", {{"text", text}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ((*r)["ok"], true) << *r;
  EXPECT_GT((*r)["markets"].get<int>(), 50);
  EXPECT_EQ((*r)["trade_allowed"], true);
  EXPECT_EQ(r->size(), 3u);

  // Saved: the pasted text with its white space trimmed, sealed.
  const auto config = saved();
  ASSERT_TRUE(config && config->mt5);
  EXPECT_EQ(unprotect_secret(*config->mt5),
            test::mt5_pasted_text().substr(0, test::mt5_pasted_text().size() - 1));
  const auto sources = snapshot_sources(*app->bridge);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]->id(), "mt5");
  EXPECT_EQ(app->mt5_source.copy(), sources[0]);
  const Json s = status(*app)["mt5"];
  EXPECT_EQ(s["markets"], (*r)["markets"]);
  EXPECT_EQ(s["trade_allowed"], true);
  EXPECT_EQ(s["saved"], true);

  // A second connect replaces the first: one MT5 entry, the old source stopped.
  const auto again = call("connect_mt5", {{"text", test::mt5_pasted_text()}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["ok"], true);
  const auto now = snapshot_sources(*app->bridge);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], sources[0]);
  EXPECT_EQ(app->mt5_source.copy(), now[0]);
}

TEST_F(ConnectTest, Mt5FailuresChangeNothing) {
  const std::string before = read_text(home / "data/config.json");
  peers.terminal.command({{"cmd", "reset"}});
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: any text
  };
  const Case cases[] = {
      {"nothing pasted", "", std::string(NO_MT5_KEY)},
      {"no key in it", "hello terminal", std::string(NO_MT5_KEY)},
      {"10 MB of text", std::string(10u << 20, 'x') + " !", std::string(NO_MT5_KEY)},
      {"a key the terminal refuses", test::mt5_pasted_text("wrong-key-0123456789abc"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 10 MB take a while in a sanitizer build on a busy machine.
    const auto r = call("connect_mt5", {{"text", c.text}}, std::chrono::minutes(10));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ((*r)["error"], c.error);
    }
    EXPECT_FALSE((*r)["error"].get<std::string>().empty());
  }
  EXPECT_EQ(read_text(home / "data/config.json"), before);
  EXPECT_TRUE(snapshot_sources(*app->bridge).empty());
  EXPECT_EQ(app->mt5_source.copy(), nullptr);
}

TEST_F(ConnectTest, ExnessConnectsAndSavesTheKeyAsEntered) {
  Json args = exness_args("");
  args["account"] = " 42 ";
  args["apiKey"] = "key-1\n";
  const auto r = call("connect_exness", args);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, (Json{{"markets", 3}, {"ok", true}}));
  const auto config = saved();
  ASSERT_TRUE(config && config->exness);
  const auto text = unprotect_secret(*config->exness);
  ASSERT_TRUE(text);
  // Exactly as received: not trimmed, the empty gateway kept empty.
  EXPECT_EQ(parse_exness_key(*text), (ExnessKey{"", " 42 ", "key-1\n", test::SIM_SEED}));
  const Json s = status(*app)["exness"];
  EXPECT_EQ(s["markets"], 3);
  EXPECT_EQ(s["trade_allowed"], false);
  EXPECT_TRUE(status_becomes("exness", "ok"));
}

TEST_F(ConnectTest, ExnessRefusalsAndBadInput) {
  const std::string before = read_text(home / "data/config.json");
  struct Case {
    const char* name;
    Json args;
    std::string error;  // empty: any text
    bool network;       // a request may reach the broker
  };
  auto with = [&](const char* field, Json value) {
    Json a = exness_args();
    a[field] = std::move(value);
    return a;
  };
  const Case cases[] = {
      {"blank private key", with("privateKey", " \n\t "), std::string(MISSING_EXNESS_KEY), false},
      {"blank API key", with("apiKey", "\xe3\x80\x80"), std::string(MISSING_EXNESS_KEY), false},
      {"private key with a NUL",
       with("privateKey", std::string(test::SIM_SEED).insert(10, 1, '\0')), "", false},
      {"private key of 100 KB", with("privateKey", std::string(100'000, 'a')), "", false},
      {"API key of 100 KB", with("apiKey", std::string(100'000, 'k')), "", true},
      {"account with control characters", with("account", "4\x01\x1b[2J\n2"), "", true},
      {"gateway elsewhere", with("gateway", "https://evil.example"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call("connect_exness", c.args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["ok"], false) << *r;
    if (!c.error.empty()) {
      EXPECT_EQ((*r)["error"], c.error);
    }
    EXPECT_FALSE((*r)["error"].get<std::string>().empty());
    if (!c.network) {
      EXPECT_TRUE(peers.broker.log().empty()) << peers.broker.log();
    }
  }
  EXPECT_EQ(read_text(home / "data/config.json"), before);
  EXPECT_TRUE(snapshot_sources(*app->bridge).empty());
}

TEST_F(ConnectTest, KeysAreWipedBeforeTheirMemoryIsFreed) {
  // Texts found only in the pasted MT5 text, in the Exness private key as typed (the
  // source keeps a trimmed copy) and in the saved key's JSON.
  const std::vector<std::string> needles = {R"("mcpServers")",
                                            std::string("\n\t ") + test::SIM_SEED,
                                            R"("api_key":"key-1","private_key":")"};
  const Json mt5 = {{"text", test::mt5_pasted_text()}};
  Json exness = exness_args();
  exness["privateKey"] = needles[1];
  {
    test::HeapWatch watch(needles);
    EXPECT_EQ((*call("connect_mt5", mt5))["ok"], true);
    EXPECT_EQ((*call("connect_exness", exness))["ok"], true);
    context.pool.reset();  // the connect tasks, with their copies, are gone
    for (std::size_t i = 0; i < needles.size(); ++i)
      EXPECT_EQ(watch.freed_holding(i), 0u) << needles[i];
  }
  EXPECT_EQ(snapshot_sources(*app->bridge).size(), 2u);
}

TEST_F(ConnectTest, TwoConnectsAtOnceAndARemoveDuringAConnect) {
  // Both connects in flight together, answered on the main thread.
  std::optional<Result<Json>> mt5, exness;
  handle_invoke(context, "connect_mt5", {{"text", test::mt5_pasted_text()}},
                [&](Result<Json> r) { mt5 = std::move(r); });
  handle_invoke(context, "connect_exness", exness_args(),
                [&](Result<Json> r) { exness = std::move(r); });
  ASSERT_TRUE(shell.pump_until([&] { return mt5 && exness; }));
  EXPECT_EQ((**mt5)["ok"], true);
  EXPECT_EQ((**exness)["ok"], true);
  const auto sources = snapshot_sources(*app->bridge);
  ASSERT_EQ(sources.size(), 2u);
  const auto config = saved();
  EXPECT_TRUE(config->mt5 && config->exness);

  // Two MT5 connects and a remove, all at once, a few times over: whatever the order,
  // the saved key and the running source agree at the end.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::optional<Result<Json>> a, b;
    handle_invoke(context, "connect_mt5", {{"text", test::mt5_pasted_text()}},
                  [&](Result<Json> r) { a = std::move(r); });
    handle_invoke(context, "connect_mt5", {{"text", test::mt5_pasted_text() + " "}},
                  [&](Result<Json> r) { b = std::move(r); });
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(round * 30));
    EXPECT_EQ(call("remove", {{"id", "mt5"}}), Result<Json>(Json{{"ok", true}}));
    ASSERT_TRUE(shell.pump_until([&] { return a && b; }));
    const auto registered = snapshot_sources(*app->bridge);
    const bool mt5_runs =
        std::ranges::any_of(registered, [](const SourceHandle& s) { return s->id() == "mt5"; });
    EXPECT_EQ(mt5_runs, saved()->mt5.has_value());
    EXPECT_EQ(mt5_runs, app->mt5_source.copy() != nullptr);
    EXPECT_EQ(app->config.copy(), *saved());
  }
}

}  // namespace
}  // namespace kr
