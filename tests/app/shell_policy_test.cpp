/*
 * Checks the shell's fixed configuration and the policy functions built on it. shell_context gives
 * the identity, one permission and one grant per command in a fixed order, and the window icons.
 * permit_call admits a call only for a granted command from the top frame of the window "main"
 * showing exactly the setup address. dispatch_call parses a call message, runs the handler only
 * for granted, well-formed calls, and replies exactly once either way. The file also covers
 * navigation, the tray menu's language and the chart address override.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/desktop_shell.hpp"
#include "app/shell_config.hpp"
#include "build_settings.hpp"
#include "shell/command_bridge.hpp"
#include "shell/window_policy.hpp"

namespace kr {
namespace {

TEST(ShellContext, IdentityAndPermissions) {
  const ShellConfig config = shell_context();
  EXPECT_EQ(config.product_name, "Kestrova Bridge");
  EXPECT_EQ(config.version, "0.1.1");
  EXPECT_EQ(config.identifier, settings::IDENTIFIER);
  EXPECT_EQ(config.package_name, "kestrova-bridge-app");
  // The rows are compared by index, so their order must match the configuration's. Each allow/deny
  // name is the command with underscores turned into dashes, for example connect_mt5 gives
  // allow-connect-mt5.
  struct Row {
    const char* command;
    const char* allow;
    const char* deny;
  };
  const Row rows[] = {
      {"autostart", "allow-autostart", "deny-autostart"},
      {"connect_exness", "allow-connect-exness", "deny-connect-exness"},
      {"connect_mt5", "allow-connect-mt5", "deny-connect-mt5"},
      {"open_chart", "allow-open-chart", "deny-open-chart"},
      {"open_link", "allow-open-link", "deny-open-link"},
      {"quit", "allow-quit", "deny-quit"},
      {"remove", "allow-remove", "deny-remove"},
      {"set_lang", "allow-set-lang", "deny-set-lang"},
      {"status", "allow-status", "deny-status"},
  };
  // Equal sizes rule out any extra permission or grant beyond the nine commands.
  ASSERT_EQ(config.permissions.size(), std::size(rows));
  ASSERT_EQ(config.grants.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].command);
    EXPECT_EQ(config.permissions[i].command, rows[i].command);
    EXPECT_EQ(config.permissions[i].allow, rows[i].allow);
    EXPECT_EQ(config.permissions[i].deny, rows[i].deny);
    // One grant per command, all alike: the window "main", the program's own pages.
    EXPECT_EQ(config.grants[i].command, rows[i].command);
    EXPECT_EQ(config.grants[i].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(config.grants[i].local_pages_only);
  }
  std::vector<int> sizes;
  // Checking the size before indexing png[1] keeps the signature check in bounds. The sizes are
  // collected in order, so the expected list also fixes the ascending order.
  for (const auto& icon : config.default_window_icon) {
    sizes.push_back(icon.size);
    ASSERT_GT(icon.png.size(), 8u);
    EXPECT_EQ(icon.png[1], 'P');  // PNG signature
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(PermitCall, Table) {
  const ShellConfig config = shell_context();
  struct Case {
    const char* name;
    CallOrigin origin;
    std::string_view command;
    bool allowed;
  };
  // The fields are the window label, whether the call comes from the top frame, and the page
  // address; a sub-frame case below flips the middle one.
  const CallOrigin setup{"main", true, "kr://localhost/setup.html"};
  const Case cases[] = {
      {"own command from the setup page", setup, "status", true},
      {"another own command", setup, "connect_exness", true},
      {"the last one", setup, "quit", true},
      {"shell command: close the window", setup, "plugin:window|close", false},
      {"shell command: listen to events", setup, "plugin:event|listen", false},
      {"unknown command", setup, "exec", false},
      {"dashed spelling is not the command", setup, "set-lang", false},
      {"empty command", setup, "", false},
      {"another window", {"other", true, "kr://localhost/setup.html"}, "status", false},
      {"a sub-frame", {"main", false, "kr://localhost/setup.html"}, "status", false},
      {"another page of the scheme", {"main", true, "kr://localhost/index.html"}, "status", false},
      {"the setup page with a query",
       {"main", true, "kr://localhost/setup.html?a"},
       "status",
       false},
      {"an outside page", {"main", true, "https://chart.kestrova.com/"}, "status", false},
      {"the Windows form of the address",
       {"main", true, "http://kr.localhost/setup.html"},
       "status",
       false},
      {"no page", {"main", true, ""}, "status", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permit_call(config, c.origin, c.command), c.allowed) << c.name;
  }
  // Each of the nine: granted to the setup page, refused to another window and page.
  for (const char* command : {"autostart", "connect_exness", "connect_mt5", "open_chart",
                              "open_link", "quit", "remove", "set_lang", "status"}) {
    // For every command, only a change of window or of page flips the answer from granted to
    // refused.
    EXPECT_TRUE(permit_call(config, setup, command)) << command;
    EXPECT_FALSE(permit_call(config, {"other", true, "kr://localhost/setup.html"}, command))
        << command;
    EXPECT_FALSE(permit_call(config, {"main", true, "https://chart.kestrova.com/"}, command))
        << command;
  }
}

TEST(DispatchCall, OnlyGrantedWellFormedCallsReachTheHandler) {
  const ShellConfig config = shell_context();
  const CallOrigin setup{"main", true, "kr://localhost/setup.html"};
  struct Case {
    const char* message;
    CallOrigin origin;
    bool reaches;
  };
  // "args" may be an object or absent, but not an array. "cmd" must be a string, and the message
  // must be a JSON object. Text that is not JSON, a command that is not granted, and a granted
  // command from another page never reach the handler.
  const Case cases[] = {
      {R"({"cmd":"status","args":{}})", setup, true},
      {R"({"cmd":"set_lang","args":{"lang":"en"}})", setup, true},
      {R"({"cmd":"status"})", setup, true},
      {R"({"cmd":"status","args":[]})", setup, false},
      {R"({"cmd":7})", setup, false},
      {R"({"args":{}})", setup, false},
      {R"(["status"])", setup, false},
      {"not json", setup, false},
      {R"({"cmd":"plugin:window|close"})", setup, false},
      {R"({"cmd":"status"})", {"main", true, "kr://localhost/other.html"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    int handled = 0;
    int replies = 0;
    bool rejected = false;
    // The handler counts its runs and replies ok. The reply callback counts replies and notes
    // whether the reply was an error.
    dispatch_call(
        config, c.origin, c.message,
        [&](const std::string&, const Json&, CommandReply reply) {
          ++handled;
          reply(Json{{"ok", true}});
        },
        [&](Result<Json> r) {
          ++replies;
          rejected = !r.has_value();
        });
    // Whatever the message, exactly one reply arrives. It is an error exactly when the handler did
    // not run.
    EXPECT_EQ(handled, c.reaches ? 1 : 0);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(rejected, !c.reaches);
  }
}

TEST(AllowNavigation, OnlyTheSetupAddress) {
  struct Case {
    std::string_view address;
    bool allowed;
  };
  // Only the exact setup address is allowed. An empty query, a fragment, a trailing slash, an
  // upper-case scheme and the bare scheme root are all refused.
  const Case cases[] = {
      {"kr://localhost/setup.html", true},
      {"kr://localhost/setup.html?", false},
      {"kr://localhost/setup.html?x=1", false},
      {"kr://localhost/setup.html#a", false},
      {"kr://localhost/setup.html/", false},
      {"KR://localhost/setup.html", false},
      {"kr://localhost/", false},
      {"http://kr.localhost/setup.html", false},
      {"https://chart.kestrova.com/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.address), c.allowed) << c.address;
}

TEST(TrayMenu, EntriesInTheChosenLanguage) {
  struct Case {
    std::string lang;
    const char* show;
    const char* chart;
    const char* quit;
  };
  // Only "en" gives the English entries. Empty, upper-case, padded or other codes all fall back to
  // the same default entries.
  const Case cases[] = {
      {"en", "Open settings", "Open Kestrova Chart", "Quit (stop the data)"},
      {"vi", "Mở cài đặt", "Mở Kestrova Chart", "Thoát (ngừng lấy dữ liệu)"},
      {"", "Mở cài đặt", "Mở Kestrova Chart", "Thoát (ngừng lấy dữ liệu)"},
      {"EN", "Mở cài đặt", "Mở Kestrova Chart", "Thoát (ngừng lấy dữ liệu)"},
      {"en ", "Mở cài đặt", "Mở Kestrova Chart", "Thoát (ngừng lấy dữ liệu)"},
      {"fr", "Mở cài đặt", "Mở Kestrova Chart", "Thoát (ngừng lấy dữ liệu)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    AppState app;
    // The language is set under the config's lock and read back through ui_lang, the same path the
    // shell uses.
    app.config.with_lock([&](Config& config) { config.lang = c.lang; });
    const auto entries = tray_menu_entries(ui_lang(app));
    // The menu always has four entries in this order: show, chart, a separator without an id
    // check, and quit.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id, "show");
    EXPECT_EQ(entries[0].text, c.show);
    EXPECT_EQ(entries[1].id, "chart");
    EXPECT_EQ(entries[1].text, c.chart);
    EXPECT_TRUE(entries[2].separator);
    EXPECT_EQ(entries[3].id, "quit");
    EXPECT_EQ(entries[3].text, c.quit);
  }
}

TEST(ChartAddress, Table) {
  const std::string fallback = std::string(settings::CHART_ORIGIN) + "/#bridge=tok";
  struct Case {
    std::optional<std::string> var;
    std::string address;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"http://localhost:5173/chart", "http://localhost:5173/chart#bridge=tok"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080#bridge=tok"},
      {"http://localhost:", "http://localhost:#bridge=tok"},  // exactly 17 bytes
      {"http://localhost", fallback},                         // 16 bytes
      {"https://localhost:5173/", fallback},
      {"HTTP://LOCALHOST:5173/", fallback},
      {"http://example.com:80/", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_address(c.var, "tok"), c.address);
}

}  // namespace
}  // namespace kr
