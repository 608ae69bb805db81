// The commands through the real window under a private X server: the page's script calls
// the bridge function the shell puts into the page, the call goes through the webview's
// script message handler and the shell's checks to the program's handler, and the answer
// comes back to the page's promise (the connects' from a worker, through the main loop).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/commands.hpp"
#include "app/program.hpp"
#include "platform/files.hpp"
#include "program_peers.hpp"
#include "shell/gtk_shell.hpp"
#include "shell_in_process.hpp"
#include "store/config_store.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;

test::TempDir* g_home = nullptr;
test::Peers* g_peers = nullptr;

using test::pump_until;

std::string run_js(const std::string& body) { return test::run_js(setup_webview(), body); }

// The page's call of one command: its answer, or {"rejected": message}.
Json invoke(const std::string& command, const Json& args) {
  const std::string text =
      run_js("try { return await window.__KR__.invoke(" + to_json_text(command) + ", " +
             to_json_text(args) + "); } catch (e) { return {rejected: String(e.message || e)}; }");
  auto value = parse_json(text);
  return value ? *value : Json(text);
}

class ShellCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_peers = new test::Peers();
    Config config;
    config.token = std::string(64, 'e');
    test::ShellInProcess shell;
    // The program's own handler, with clients pointed at the peers.
    test::start_shell_in_process(
        config,
        [] { return program_plugins(gtk_desktop_shell(), g_peers->factory()).handle_invoke; },
        shell);
    g_home = shell.home;
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        pump_until([] { return run_js("return typeof window.__KR__") == "\"object\""; }, 60s));
  }
};

TEST_F(ShellCommands, StatusConnectsAndRemoveFromThePage) {
  Json status = invoke("status", Json::object());
  EXPECT_EQ(status["mt5"], (Json{{"saved", false}}));
  EXPECT_EQ(status["exness"], (Json{{"saved", false}}));
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["lang"], "vi");

  const Json mt5 = invoke("connect_mt5", {{"text", test::mt5_pasted_text()}});
  ASSERT_EQ(mt5["ok"], true) << mt5;
  EXPECT_GT(mt5["markets"].get<int>(), 50);
  EXPECT_EQ(mt5["trade_allowed"], true);

  const Json exness = invoke(
      "connect_exness",
      {{"account", "42"}, {"apiKey", "key-1"}, {"privateKey", test::SIM_SEED}, {"gateway", ""}});
  EXPECT_EQ(exness, (Json{{"markets", 3}, {"ok", true}}));

  status = invoke("status", Json::object());
  EXPECT_EQ(status["mt5"]["saved"], true);
  EXPECT_EQ(status["mt5"]["markets"], mt5["markets"]);
  EXPECT_EQ(status["exness"]["saved"], true);
  EXPECT_EQ(status["exness"]["markets"], 3);
  const auto saved = parse_config(*read_whole_file(g_home->path() / "data/config.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->mt5 && saved->exness);

  EXPECT_EQ(invoke("remove", {{"id", "exness"}}), (Json{{"ok", true}}));
  EXPECT_EQ(invoke("remove", {{"id", "MT5"}}), (Json{{"error", "unknown source"}, {"ok", false}}));
  status = invoke("status", Json::object());
  EXPECT_EQ(status["exness"], (Json{{"saved", false}}));
  EXPECT_EQ(status["mt5"]["saved"], true);
  EXPECT_FALSE(parse_config(*read_whole_file(g_home->path() / "data/config.json"))->exness);
}

TEST_F(ShellCommands, TheShellRefusesBadArgumentsAndTheCommandDoesNotRun) {
  const std::string before = *read_whole_file(g_home->path() / "data/config.json");
  const Json calls[] = {
      Json::array({"set_lang", Json::object()}),    Json::array({"set_lang", {{"lang", 1}}}),
      Json::array({"autostart", {{"on", "yes"}}}),  Json::array({"remove", {{"id", nullptr}}}),
      Json::array({"connect_mt5", Json::object()}),
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.dump());
    const Json r = invoke(c[0], c[1]);
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_TRUE(r.contains("rejected")) << r;
  }
  EXPECT_EQ(*read_whole_file(g_home->path() / "data/config.json"), before);
  EXPECT_FALSE(std::filesystem::exists(g_home->path() / "config/autostart"));
  // A text of any kind is a language.
  EXPECT_EQ(invoke("set_lang", {{"lang", std::string("\0\u202e<script>", 12)}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(invoke("status", Json::object())["lang"], "vi");
  EXPECT_EQ(invoke("set_lang", {{"lang", "en"}}), (Json{{"ok", true}}));
  EXPECT_EQ(invoke("status", Json::object())["lang"], "en");
}

}  // namespace
}  // namespace kr
