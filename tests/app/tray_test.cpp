// The window's close button on desktops with and without a tray that shows the icon: the
// real program as a process, under its own X server and its own session bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/instance_lock.hpp"
#include "shell/tray_presence.hpp"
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

// The program with its window up on `desktop`.
struct OnDesktop {
  explicit OnDesktop(const Desktop& desktop) : xvfb(desktop.xembed) {
    if (!bus.ok()) return;
    if (desktop.watcher != Watcher::none) {
      const char* mode = desktop.watcher == Watcher::with_host ? "host" : "no-host";
      watcher.emplace(
          std::vector<std::string>{KR_FAKE_TRAY_WATCHER, mode},
          std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
          watcher_err());
      if (!test::eventually([&] { return watcher_said("ready\n"); })) return;
    }
    world.env["DISPLAY"] = xvfb.display();
    world.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    if (desktop.indicator_loses_race) {
      world.env["LD_PRELOAD"] = KR_INDICATOR_RACE;
      // The preloaded library comes before the address sanitizer's runtime.
      world.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    }
    program.emplace(KR_PROGRAM, world);
    test::eventually([&] { return (window = x.find("Kestrova Bridge")) && x.viewable(*window); },
                     SCREEN_PATIENCE, 20ms);
  }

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
  std::optional<test::ProgramProcess> program;
  std::optional<Window> window;
};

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

}  // namespace
}  // namespace kr
