// The whole program, twice: the first run connects MT5 and Exness from the setup page and
// quits; the second starts with nothing done by anyone, restores both, and a chart page
// gets markets, quotes and bars from both. Peers: the simulated terminal and the broker
// simulator; the program is the peer build (peer_program_main.cpp).
#include <gtest/gtest.h>

#include <thread>

#include "build_settings.hpp"
#include "page_control.hpp"
#include "platform/keyring.hpp"
#include "program_peers.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"
#include "support/files.hpp"
#include "support/keyring.hpp"
#include "support/test_server.hpp"
#include "x_window.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus with a login keyring for a world's user (its keyrings in the world's
// home), the bus the world's program runs on.
struct LoginSession {
  explicit LoginSession(test::ProgramWorld& w,
                        const std::string& password = test::TestKeyring::PASSWORD)
      : keyring(bus, w.home, password) {
    w.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  }
  bool ok() const { return bus.ok() && keyring.ok(); }
  std::string errors() const { return bus.errors() + keyring.errors(); }

  test::SessionBus bus;
  test::TestKeyring keyring;
};

class TwoRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    port = test::listener_port();
    peers.broker.set({{"minGapMs", 10}, {"tickIntervalMs", 50}});
    configure(world);
  }

  // Points a world's program at the peers and the X server, with the page token the
  // test's chart page carries.
  void configure(test::ProgramWorld& w) {
    w.env["DISPLAY"] = xvfb.display();
    w.env["KR_BRIDGE_PORT"] = std::to_string(port);
    w.env["KR_TEST_TERMINAL_PORT"] = std::to_string(peers.terminal.port());
    w.env["KR_TEST_BROKER_PORT"] = std::to_string(peers.broker.port);
    w.env["KR_TEST_BROKER_CA"] = peers.broker.ca_file;
    Config config;
    config.token = test::TEST_TOKEN;
    ASSERT_TRUE(save_config(config, w.data_dir()));
  }

  // Starts the program and waits until its page answers on the control line.
  std::unique_ptr<test::ProgramProcess> start(test::PageControl& control, const std::string& socket,
                                              std::vector<std::string> args = {}) {
    return start_in(world, control, socket, std::move(args));
  }
  std::unique_ptr<test::ProgramProcess> start_in(test::ProgramWorld& w, test::PageControl& control,
                                                 const std::string& socket,
                                                 std::vector<std::string> args = {}) {
    w.env["KR_TEST_CONTROL"] = socket;
    auto program = std::make_unique<test::ProgramProcess>(KR_PEER_PROGRAM, w, std::move(args));
    EXPECT_TRUE(control.accept(120s)) << program->err();
    EXPECT_TRUE(test::eventually(
        [&] { return control.run("return typeof window.__KR__") == "object"; }, 120s, 20ms))
        << program->err();
    return program;
  }

  // Polls the status record until `done` holds for it.
  Json status_until(test::PageControl& control, const std::function<bool(const Json&)>& done) {
    Json s;
    test::eventually(
        [&] {
          s = control.invoke("status");
          // Until the page answers, the line may carry a script error instead.
          return s.is_object() && s.contains("mt5") && s["mt5"].is_object() &&
                 s.contains("exness") && s["exness"].is_object() && done(s);
        },
        120s, 20ms);
    return s;
  }

  // The next reply with this id, skipping pushes.
  static Json reply(test::TestPage& page, int id) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto text = page.next(1s);
      if (!text) continue;
      auto v = parse_json(*text);
      if (v && v->contains("id") && (*v)["id"] == id) return *v;
    }
    return nullptr;
  }
  static bool quote_arrives(test::TestPage& page, const std::string& key) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto text = page.next(1s);
      if (!text) continue;
      auto v = parse_json(*text);
      if (v && v->value("ev", "") == "q" && v->value("key", "") == key &&
          (*v)["ask"].get<double>() >= (*v)["bid"].get<double>() && (*v)["bid"].get<double>() > 0)
        return true;
    }
    return false;
  }

  // A run that connects MT5 and Exness from the setup page and quits; its standard error.
  std::string connect_both_and_quit(const std::string& socket) {
    SCOPED_TRACE("connecting run");
    test::PageControl control(world.root / socket);
    auto program = start(control, (world.root / socket).string());
    const Json mt5 = control.invoke("connect_mt5", {{"text", test::mt5_pasted_text()}});
    EXPECT_EQ(mt5["ok"], true) << mt5 << program->err();
    const Json exness = control.invoke(
        "connect_exness",
        {{"account", "42"}, {"apiKey", "key-1"}, {"privateKey", test::SIM_SEED}, {"gateway", ""}});
    EXPECT_EQ(exness, (Json{{"markets", 3}, {"ok", true}})) << program->err();
    const Json s = control.invoke("status");
    EXPECT_EQ(s["mt5"]["saved"], true);
    EXPECT_EQ(s["exness"]["saved"], true);
    (void)control.invoke("quit");  // the answer may not make it out: the process ends
    EXPECT_EQ(program->wait(20s), std::optional<int>(0)) << program->err();
    return program->err();
  }

  // A run with "--tray": the status once both saved sources have their markets.
  Json restart_until_both_restored(const std::string& socket) {
    SCOPED_TRACE("restart");
    test::PageControl control(world.root / socket);
    auto program = start(control, (world.root / socket).string(), {"--tray"});
    return status_until(control, [](const Json& r) {
      return r["mt5"].value("markets", 0) > 0 && r["exness"].value("markets", 0) == 3;
    });
  }

  test::Xvfb xvfb;
  test::XClient x{xvfb.display()};
  test::Peers peers;
  test::ProgramWorld world;
  std::uint16_t port = 0;
};

TEST_F(TwoRuns, ConnectAndQuitThenEverythingComesBackAtTheNextStart) {
  connect_both_and_quit("c1.sock");
  const std::string saved = test::read_text(world.data_dir() / "config.json");
  const auto config = parse_config(saved);
  ASSERT_TRUE(config && config->mt5 && config->exness);

  SCOPED_TRACE("second run");
  peers.terminal.command({{"cmd", "reset"}});
  test::PageControl control(world.root / "c2.sock");
  auto program = start(control, (world.root / "c2.sock").string(), {"--tray"});
  // Both restored, so "--tray" keeps the window hidden.
  const auto window = x.find("Kestrova Bridge");
  EXPECT_FALSE(window && x.viewable(*window));
  // The loaders fill the counts.
  const Json s = status_until(control, [](const Json& r) {
    return r["mt5"].value("markets", 0) > 0 && r["exness"].value("markets", 0) == 3 &&
           r["mt5"].value("trade_allowed", false);
  });
  EXPECT_EQ(s["mt5"]["saved"], true) << s;
  EXPECT_EQ(s["exness"]["markets"], 3) << s;
  EXPECT_TRUE(s["mt5"]["trade_allowed"].get<bool>()) << s;
  ASSERT_EQ(s["listening"], true) << s;

  // A chart page gets both sources' markets, quotes and bars.
  test::TestPage page(port);
  page.send(R"({"op":"hello","id":1})");
  const Json hello = reply(page, 1);
  ASSERT_EQ(hello["ok"], true) << hello;
  ASSERT_EQ(hello["sources"].size(), 2u);
  EXPECT_EQ(hello["sources"][0]["id"], "mt5");
  EXPECT_EQ(hello["sources"][1]["id"], "exness");
  page.send(R"({"op":"markets","id":2})");
  const Json markets = reply(page, 2);
  ASSERT_EQ(markets["ok"], true);
  int mt5_count = 0, exness_count = 0;
  for (const auto& m : markets["markets"]) (m["src"] == "mt5" ? mt5_count : exness_count)++;
  EXPECT_EQ(mt5_count, s["mt5"]["markets"].get<int>());
  EXPECT_EQ(exness_count, 3);
  for (const auto& [id, key] : {std::pair{3, "MT5:EURUSD"}, std::pair{4, "EXNESS:EURUSD"}}) {
    page.send(to_json_text(Json{{"op", "sub"}, {"key", key}, {"id", id}}));
    EXPECT_EQ(reply(page, id)["ok"], true) << key;
    EXPECT_TRUE(quote_arrives(page, key)) << key;
  }
  for (const auto& [id, key] : {std::pair{5, "MT5:EURUSD"}, std::pair{6, "EXNESS:EURUSD"}}) {
    page.send(
        to_json_text(Json{{"op", "klines"}, {"key", key}, {"tf", 3600}, {"n", 20}, {"id", id}}));
    const Json bars = reply(page, id);
    ASSERT_EQ(bars["ok"], true) << key << bars;
    EXPECT_FALSE(bars["bars"].empty()) << key;
  }
  // Nothing of this run rewrote the settings.
  EXPECT_EQ(test::read_text(world.data_dir() / "config.json"), saved);
  EXPECT_TRUE(program->running());
}

TEST_F(TwoRuns, AKeySealedForAnotherUserIsSkippedAndTheFileStaysAsItWas) {
  // The MT5 key sealed under another user's key file; the Exness key under this user's.
  Config config;
  config.token = test::TEST_TOKEN;
  config.lang = "en";
  UserKey other_user(world.root / "other/secret.key");
  UserKey this_user(world.key_file());
  config.mt5 = *protect_secret(test::mt5_pasted_text(), other_user);
  config.exness =
      *protect_secret(exness_key_to_json({"", "42", "key-1", test::SIM_SEED}), this_user);
  ASSERT_TRUE(save_config(config, world.data_dir()));
  const std::string before = test::read_text(world.data_dir() / "config.json");

  test::PageControl control(world.root / "c.sock");
  auto program = start(control, (world.root / "c.sock").string(), {"--tray"});
  const Json s =
      status_until(control, [](const Json& r) { return r["exness"].value("markets", 0) == 3; });
  EXPECT_EQ(s["mt5"], (Json{{"saved", false}})) << s;
  EXPECT_EQ(s["exness"]["saved"], true) << s;
  EXPECT_EQ(s["exness"]["markets"], 3) << s;
  EXPECT_EQ(s["lang"], "en");
  EXPECT_EQ(peers.terminal.calls("get_marketwatch_symbols"), 0);
  EXPECT_EQ(test::read_text(world.data_dir() / "config.json"), before);
  // One saved source came back, so the window stays hidden.
  const auto window = x.find("Kestrova Bridge");
  EXPECT_FALSE(window && x.viewable(*window));
  // A later save by a command keeps the other user's key as it is.
  EXPECT_EQ(control.invoke("set_lang", {{"lang", "en"}}), (Json{{"ok", true}}));
  const auto after = parse_config(test::read_text(world.data_dir() / "config.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mt5, config.mt5);
  EXPECT_EQ(test::read_text(world.data_dir() / "config.json"), before);
}

// With a login keyring on the session bus the key lives there: no key file is left under
// the user's folders, the settings open with the keyring's item alone, and a restart
// restores both sources.
TEST_F(TwoRuns, WithALoginKeyringNoKeyFileIsLeftAndARestartRestoresBoth) {
  const LoginSession session(world);
  ASSERT_TRUE(session.ok()) << session.errors();

  const std::string err = connect_both_and_quit("c1.sock");
  EXPECT_NE(
      err.find("kestrova-bridge: saved keys are sealed with a key kept in the login keyring\n"),
      std::string::npos)
      << err;
  for (const auto& entry : fs::recursive_directory_iterator(world.home))
    EXPECT_NE(entry.path().filename(), "secret.key") << entry.path();
  EXPECT_FALSE(fs::exists(world.key_file().parent_path()));

  const auto config = parse_config(test::read_text(world.data_dir() / "config.json"));
  ASSERT_TRUE(config && config->mt5 && config->exness);
  const auto item = session.keyring.item();
  ASSERT_TRUE(item);
  test::write_text(world.root / "item.key", *item);
  fs::permissions(world.root / "item.key", fs::perms::owner_read | fs::perms::owner_write);
  UserKey item_key(world.root / "item.key");
  EXPECT_TRUE(unprotect_secret(*config->mt5, item_key));
  EXPECT_TRUE(unprotect_secret(*config->exness, item_key));
  UserKey some_key(world.root / "some.key");
  ASSERT_TRUE(protect_secret("x", some_key));
  EXPECT_FALSE(unprotect_secret(*config->mt5, some_key));
  EXPECT_FALSE(unprotect_secret(*config->exness, some_key));

  const Json s = restart_until_both_restored("c2.sock");
  EXPECT_EQ(s["mt5"]["saved"], true) << s;
  EXPECT_EQ(s["exness"]["saved"], true) << s;
  EXPECT_FALSE(fs::exists(world.key_file().parent_path()));
}

// The home folder copied to another account, its login keyring file included: that
// account's keyring cannot open the copied one, so none of the saved keys opens there and
// nothing is changed; the same user's restart opens both.
TEST_F(TwoRuns, AHomeCopiedToAnotherAccountOpensNoneOfTheSavedKeys) {
  const LoginSession session(world);
  ASSERT_TRUE(session.ok()) << session.errors();
  connect_both_and_quit("c1.sock");
  const std::string saved = test::read_text(world.data_dir() / "config.json");

  {
    SCOPED_TRACE("another account");
    test::ProgramWorld other;
    configure(other);
    fs::copy(world.home, other.home,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_TRUE(fs::exists(other.home / ".local/share/keyrings/login.keyring"));
    const LoginSession other_session(other, "another password");
    ASSERT_TRUE(other_session.ok()) << other_session.errors();

    test::PageControl control(other.root / "c.sock");
    auto program = start_in(other, control, (other.root / "c.sock").string());
    const Json s = status_until(control, [](const Json&) { return true; });
    EXPECT_EQ(s["mt5"], (Json{{"saved", false}})) << s << program->err();
    EXPECT_EQ(s["exness"], (Json{{"saved", false}})) << s;
    EXPECT_EQ(test::read_text(other.data_dir() / "config.json"), saved);
    EXPECT_FALSE(fs::exists(other.key_file()));
  }

  const Json s = restart_until_both_restored("c2.sock");
  EXPECT_EQ(s["mt5"]["saved"], true) << s;
  EXPECT_EQ(s["exness"]["saved"], true) << s;
}

// A keyring that takes the connection and never answers: start-up goes on without the
// saved keys, the status the page polls is answered while a connect waits on the keyring,
// and the connect fails after the bounded wait, with nothing changed.
TEST_F(TwoRuns, AKeyringThatNeverAnswersHoldsNeitherStartUpNorTheStatus) {
  UserKey sealer(world.root / "sealer.key");
  Config config;
  config.token = test::TEST_TOKEN;
  config.mt5 = *protect_secret(test::mt5_pasted_text(), sealer);
  config.exness = *protect_secret(exness_key_to_json({"", "42", "key-1", test::SIM_SEED}), sealer);
  ASSERT_TRUE(save_config(config, world.data_dir()));
  const std::string saved = test::read_text(world.data_dir() / "config.json");
  test::SessionBus bus;
  ASSERT_TRUE(bus.ok()) << bus.errors();
  test::SilentSecretService service(bus);
  ASSERT_TRUE(service.ok());
  world.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

  test::PageControl control(world.root / "c.sock");
  auto program = start(control, (world.root / "c.sock").string(), {"--tray"});
  const Json s = status_until(control, [](const Json&) { return true; });
  EXPECT_EQ(s["mt5"], (Json{{"saved", false}})) << s;
  EXPECT_EQ(s["exness"], (Json{{"saved", false}})) << s;

  const Json r = control.run(
      "const connect = window.__KR__.invoke('connect_mt5', {text: " +
      to_json_text(Json(test::mt5_pasted_text())) +
      "});\n"
      "let settled = false;\n"
      "connect.then(() => { settled = true; }, () => { settled = true; });\n"
      "const status = await window.__KR__.invoke('status');\n"
      "const statusFirst = !settled;\n"
      "let result;\n"
      "try { result = await connect; } catch (e) { result = {rejected: String(e.message || e)}; }\n"
      "return {status, statusFirst, result};");
  EXPECT_EQ(r["statusFirst"], true) << r;
  EXPECT_TRUE(r["status"].is_object() && r["status"].contains("listening")) << r;
  EXPECT_EQ(r["result"], (Json{{"error", KEYRING_NOT_SAVED}, {"ok", false}}))
      << r << program->err();
  // Said once, with why.
  const std::string err = program->err();
  const std::string line = "the login keyring did not give the key: no answer within 5 s\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(test::read_text(world.data_dir() / "config.json"), saved);
  EXPECT_FALSE(fs::exists(world.key_file()));
  EXPECT_TRUE(program->running());
}

// ---- the keyring's own prompts, answered as a person would ----

// A desktop whose keyring must first be made: the first connect waits while the person
// chooses the new keyring's password, however long that takes, and the key goes there.
TEST_F(TwoRuns, TheFirstConnectWaitsForThePersonToMakeTheKeyring) {
  test::SessionBus bus;
  ASSERT_TRUE(bus.ok()) << bus.errors();
  test::PromptingSecretService service(bus);
  ASSERT_TRUE(service.ok()) << service.errors();
  world.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  test::PageControl control(world.root / "c.sock");
  auto program = start(control, (world.root / "c.sock").string());

  ASSERT_EQ(control.run("window.connecting = window.__KR__.invoke('connect_mt5', {text: " +
                        to_json_text(Json(test::mt5_pasted_text())) + "}); return true;"),
            Json(true));
  ASSERT_TRUE(test::eventually([&] {
    return service.prompts() == std::vector<std::string>{"create"};
  })) << program->err();
  // The person takes 12 s over the password; the page's status is answered meanwhile.
  std::this_thread::sleep_for(12s);
  EXPECT_TRUE(control.invoke("status").contains("listening"));
  ASSERT_TRUE(service.answer());
  const Json r = control.run(
      "try { return await window.connecting; } catch (e) { return {rejected: String(e)}; }");
  EXPECT_EQ(r["ok"], true) << r << program->err();
  EXPECT_EQ(status_until(control,
                         [](const Json& s) { return s["mt5"]["saved"] == true; })["mt5"]["saved"],
            true);
  const auto item = service.item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 32u);
  EXPECT_FALSE(fs::exists(world.key_file()));
  EXPECT_EQ(service.shown(), 1);
  EXPECT_EQ(program->err().find("CRITICAL"), std::string::npos) << program->err();
}

// Started with a saved MT5 key behind a locked keyring: start-up waits for nobody (the
// window is up and a chart page is answered while the keyring asks), the keyring asks
// once, and when the person unlocks it MT5 comes back without its key pasted again. A
// dismissed prompt loses nothing: the next start asks again.
TEST_F(TwoRuns, ALockedKeyringAtStartAsksOnceAndTheSavedSourceComesBackWhenUnlocked) {
  const std::string key_bytes(32, '\x42');
  test::write_text(world.root / "k.key", key_bytes);
  fs::permissions(world.root / "k.key", fs::perms::owner_read | fs::perms::owner_write);
  UserKey sealer(world.root / "k.key");
  Config config;
  config.token = test::TEST_TOKEN;
  config.mt5 = *protect_secret(test::mt5_pasted_text(), sealer);
  ASSERT_TRUE(save_config(config, world.data_dir()));
  const std::string saved = test::read_text(world.data_dir() / "config.json");
  test::SessionBus bus;
  ASSERT_TRUE(bus.ok()) << bus.errors();
  test::PromptingSecretService service(bus, key_bytes);
  ASSERT_TRUE(service.ok()) << service.errors();
  world.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

  const auto hello_sources = [&](test::TestPage& page, int id) {
    page.send(to_json_text(Json{{"op", "hello"}, {"id", id}}));
    return reply(page, id)["sources"];
  };
  for (const bool person_unlocks : {false, true}) {
    SCOPED_TRACE(person_unlocks ? "unlocked" : "dismissed");
    const std::string socket = person_unlocks ? "c2.sock" : "c1.sock";
    test::PageControl control(world.root / socket);
    auto program = start(control, (world.root / socket).string(), {"--tray"});
    ASSERT_TRUE(test::eventually([&] {
      return service.prompts() == std::vector<std::string>{"unlock"};
    })) << program->err();
    // While the prompt is open: nothing restored, so "--tray" shows the window, and a
    // chart page is answered.
    const auto window = x.find("Kestrova Bridge");
    EXPECT_TRUE(window && x.viewable(*window));
    test::TestPage page(port);
    EXPECT_EQ(hello_sources(page, 1), Json::array());
    EXPECT_EQ(control.invoke("status")["mt5"], (Json{{"saved", false}}));
    std::this_thread::sleep_for(KEYRING_WAIT + 2s);  // the person takes their time
    EXPECT_EQ(service.prompts(), std::vector<std::string>{"unlock"});
    if (!person_unlocks) {
      ASSERT_TRUE(service.dismiss());
      EXPECT_TRUE(test::eventually([&] {
        return program->err().find("dismissed") != std::string::npos;
      })) << program->err();
      EXPECT_EQ(hello_sources(page, 2), Json::array());
      EXPECT_EQ(test::read_text(world.data_dir() / "config.json"), saved);
      EXPECT_TRUE(program->running());
      EXPECT_EQ(program->err().find("CRITICAL"), std::string::npos) << program->err();
      (void)control.invoke("quit");
      EXPECT_EQ(program->wait(20s), std::optional<int>(0));
      continue;
    }
    ASSERT_TRUE(service.answer());
    int id = 2;
    EXPECT_TRUE(test::eventually([&] {
      const Json sources = hello_sources(page, id++);
      return sources.size() == 1 && sources[0]["id"] == "mt5";
    })) << program->err();
    // The page's cards follow, and the loader fills the count.
    const Json s =
        status_until(control, [](const Json& r) { return r["mt5"].value("markets", 0) > 0; });
    EXPECT_EQ(s["mt5"]["saved"], true) << s;
    EXPECT_EQ(test::read_text(world.data_dir() / "config.json"), saved);
    EXPECT_EQ(program->err().find("CRITICAL"), std::string::npos) << program->err();
  }
  EXPECT_EQ(service.shown(), 2);  // once per start
  EXPECT_FALSE(fs::exists(world.key_file()));
}

}  // namespace
}  // namespace kr
