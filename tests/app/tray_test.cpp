// The window's close button, the page's note on it and the hidden start, on desktops with
// and without a tray that shows the icon: the real program as a process (the peer build
// where the test reads the page), under its own X server and its own session bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "page_control.hpp"
#include "platform/instance_lock.hpp"
#include "platform/user_key.hpp"
#include "shell/tray_presence.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/wait.hpp"
#include "x_window.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::PATIENCE;
using Tray = test::Xvfb::Tray;

// The window of a sanitizer build on a loaded machine takes long to come up.
constexpr auto SCREEN_PATIENCE = 3 * PATIENCE;

enum class Watcher { none, without_host, with_host };

struct Desktop {
  const char* name;
  Watcher watcher;  // a StatusNotifierItem watcher on the session bus
  Tray xembed;      // an XEmbed tray on the screen
  // The indicator library loses its start-up race: told of the watcher before it has its
  // bus, its first icon never registers.
  bool indicator_loses_race = false;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How the program starts on a desktop.
struct Start {
  std::vector<std::string> args;
  bool saved_key = false;   // a saved MT5 key that start-up restores
  bool read_page = false;   // the peer build, with a control line to its page
  bool wait_window = true;  // wait for the window to show
};

// The program with its window up on `desktop`.
struct OnDesktop {
  explicit OnDesktop(const Desktop& desktop, const Start& how = {}) : xvfb(desktop.xembed) {
    if (!bus.ok()) return;
    if (desktop.watcher != Watcher::none) {
      start_watcher(desktop.watcher);
      if (!test::eventually([&] { return watcher_said("ready\n"); })) return;
    }
    if (how.saved_key) save_mt5_key();
    world.env["DISPLAY"] = xvfb.display();
    world.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    if (desktop.indicator_loses_race) {
      world.env["LD_PRELOAD"] = KR_INDICATOR_RACE;
      // The preloaded library comes before the address sanitizer's runtime.
      world.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    }
    if (how.read_page) {
      control.emplace(world.root / "c.sock");
      world.env["KR_TEST_CONTROL"] = (world.root / "c.sock").string();
    }
    program.emplace(how.read_page ? KR_PEER_PROGRAM : KR_PROGRAM, world, how.args);
    if (control && (!control->accept(SCREEN_PATIENCE) ||
                    !test::eventually([&] { return note().is_string(); }, SCREEN_PATIENCE, 20ms)))
      return;
    if (!how.wait_window) return;
    // Kept only once it shows: a window that stays hidden is no window here.
    if (!test::eventually(
            [&] { return (window = x.find("Kestrova Bridge")) && x.viewable(*window); },
            SCREEN_PATIENCE, 20ms))
      window.reset();
  }

  void start_watcher(Watcher kind) {
    const char* mode = kind == Watcher::with_host ? "host" : "no-host";
    watcher.emplace(std::vector<std::string>{KR_FAKE_TRAY_WATCHER, mode},
                    std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                    watcher_err());
  }

  // A key saved by an earlier run (no keyring on this bus: the key file seals it).
  void save_mt5_key() {
    UserKey key(world.key_file());
    Config config;
    config.token = std::string(64, 'a');
    // The text as the terminal's MCP tab gives it.
    const std::string pasted =
        R"({"mcpServers": {"metatrader5": {"url": "http://127.0.0.1:22346/mcp", )"
        R"("headers": {"Authorization": "Bearer mcp-key-0123456789"}}}})";
    config.mt5 = protect_secret(pasted, key).value_or("");
    EXPECT_TRUE(save_config(config, world.data_dir()));
  }

  // The page's note on closing the window, as the page shows it now.
  Json note() { return control->run("return document.getElementById('tray').textContent"); }

  std::filesystem::path watcher_err() const { return world.root / "watcher.err"; }
  bool watcher_said(std::string_view what) const {
    return test::read_text(watcher_err()).find(what) != std::string::npos;
  }
  bool viewable() { return x.viewable(*window); }

  test::Xvfb xvfb;
  test::XClient x{xvfb.display()};
  test::ProgramWorld world;
  test::SessionBus bus{world.root.path()};
  std::optional<test::ChildProcess> watcher;
  std::optional<test::PageControl> control;
  std::optional<test::ProgramProcess> program;
  std::optional<Window> window;
};

constexpr const char* TRAY_NOTE =
    "Đóng cửa sổ này thì bridge vẫn chạy ở khay hệ thống. Muốn dừng hẳn: bấm biểu tượng → Thoát.";
constexpr const char* NO_TRAY_NOTE =
    "Máy này không có khay hệ thống để hiện biểu tượng: đóng cửa sổ này thì bridge dừng hẳn.";

// Nothing would show the icon: the program says so once, and closing the window ends it
// with exit code 0, as "Quit" does.
TEST(Tray, WithoutATrayClosingTheWindowQuits) {
  const Desktop desktops[] = {
      {"no watcher and no XEmbed tray", Watcher::none, Tray::none},
      {"a watcher without a host", Watcher::without_host, Tray::none},
      // The indicator registers with the watcher and so never falls back to the XEmbed
      // tray.
      {"a watcher without a host beside an XEmbed tray", Watcher::without_host, Tray::xembed},
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.name);
    OnDesktop d(desktop);
    ASSERT_TRUE(d.window.has_value()) << (d.program ? d.program->err() : "no program");
    ASSERT_TRUE(test::eventually([&] { return count(d.program->err(), NO_TRAY_MESSAGE) > 0; }))
        << d.program->err();
    ASSERT_TRUE(d.x.request_close(*d.window));
    EXPECT_EQ(d.program->wait(PATIENCE), std::optional<int>(0));
    EXPECT_EQ(count(d.program->err(), NO_TRAY_MESSAGE), 1u) << d.program->err();
  }
}

// A tray shows the icon: closing the window hides it, the program keeps running, and a
// later start brings the window back.
TEST(Tray, WithATrayClosingTheWindowHidesIt) {
  const Desktop desktops[] = {
      {"a watcher with a host", Watcher::with_host, Tray::none},
      {"an XEmbed tray and no watcher", Watcher::none, Tray::xembed},
      {"a watcher with a host, the indicator losing its start-up race", Watcher::with_host,
       Tray::none, true},
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.name);
    OnDesktop d(desktop);
    ASSERT_TRUE(d.window.has_value()) << (d.program ? d.program->err() : "no program");
    if (desktop.watcher == Watcher::with_host) {
      EXPECT_TRUE(test::eventually([&] { return d.watcher_said("item "); }))
          << "the indicator never registered\n"
          << d.program->err() << test::read_text(d.watcher_err());
    }
    ASSERT_TRUE(d.x.request_close(*d.window));
    ASSERT_TRUE(test::eventually([&] { return !d.viewable(); }, SCREEN_PATIENCE, 20ms));
    ASSERT_TRUE(send_show_request(d.world.lock_dir(), 5000ms)) << d.program->err();
    EXPECT_TRUE(test::eventually([&] { return d.viewable(); }, SCREEN_PATIENCE, 20ms));
    EXPECT_TRUE(d.program->running());
    EXPECT_EQ(count(d.program->err(), NO_TRAY_MESSAGE), 0u) << d.program->err();
  }
}

// The page's note says what closing the window does: without a tray it says that closing
// stops the bridge, and once a tray comes up it says the bridge keeps running there.
TEST(Tray, TheNoteOnClosingFollowsTheTray) {
  const struct {
    Desktop desktop;
    const char* note;
  } cases[] = {
      {{"no watcher and no XEmbed tray", Watcher::none, Tray::none}, NO_TRAY_NOTE},
      {{"a watcher without a host", Watcher::without_host, Tray::none}, NO_TRAY_NOTE},
      {{"a watcher with a host", Watcher::with_host, Tray::none}, TRAY_NOTE},
      {{"an XEmbed tray and no watcher", Watcher::none, Tray::xembed}, TRAY_NOTE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop.name);
    OnDesktop d(c.desktop,
                {.args = {}, .saved_key = false, .read_page = true, .wait_window = true});
    ASSERT_TRUE(d.control && d.window) << (d.program ? d.program->err() : "no program");
    EXPECT_TRUE(test::eventually([&] { return d.note() == c.note; })) << d.note();
    if (c.note == TRAY_NOTE) continue;
    // A panel that starts later: the note follows, and closing then hides the window.
    d.watcher.reset();
    d.start_watcher(Watcher::with_host);
    EXPECT_TRUE(test::eventually([&] { return d.note() == TRAY_NOTE; })) << d.note();
    ASSERT_TRUE(d.x.request_close(*d.window));
    ASSERT_TRUE(test::eventually([&] { return !d.viewable(); }, SCREEN_PATIENCE, 20ms));
    EXPECT_TRUE(d.program->running());
  }
}

// Started with "--tray" and a saved key: hidden where a tray shows the icon (which
// registers), shown where none does, so that the user always sees one of the two.
TEST(Tray, AHiddenStartShowsTheWindowWhereNoTrayShowsTheIcon) {
  {
    SCOPED_TRACE("no tray");
    OnDesktop d({"no watcher and no XEmbed tray", Watcher::none, Tray::none},
                {.args = {"--tray"}, .saved_key = true, .read_page = false, .wait_window = true});
    EXPECT_TRUE(d.window.has_value()) << (d.program ? d.program->err() : "no program");
  }
  {
    SCOPED_TRACE("a watcher with a host");
    OnDesktop d({"a watcher with a host", Watcher::with_host, Tray::none},
                {.args = {"--tray"}, .saved_key = true, .read_page = true, .wait_window = false});
    ASSERT_TRUE(d.control) << (d.program ? d.program->err() : "no program");
    EXPECT_TRUE(test::eventually([&] { return d.watcher_said("item "); }))
        << "the indicator never registered\n"
        << d.program->err();
    // Past the moment at which a desktop without a tray gets the window.
    std::this_thread::sleep_for(4s);
    const auto window = d.x.find("Kestrova Bridge");
    EXPECT_FALSE(window && d.x.viewable(*window));
    EXPECT_EQ(d.note(), TRAY_NOTE);
  }
}

}  // namespace
}  // namespace kr
