// The real setup window under a private X server, driven from inside the process.
#include <cairo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "platform/instance_lock.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/window_policy.hpp"
#include "shell_in_process.hpp"
#include "support/page_script.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::PATIENCE;

test::TempDir* g_home = nullptr;
std::vector<std::string>* g_handled = nullptr;

// The window's size as the program first showed it, before any test resized it: as GTK
// has it and as the X server has it.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Size& s) {
  return out << s.width << "x" << s.height;
}
Size g_first_size;
Size g_first_x_size;

Size gtk_size() {
  Size s;
  gtk_window_get_size(setup_window(), &s.width, &s.height);
  return s;
}
// The size of the window's X window, asked of the server.
Size x_size() {
  Size s;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(setup_window()));
  if (w == nullptr) return s;
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &root, &x, &y, &width, &height,
                   &border, &depth)) {
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
  }
  return s;
}

using test::pump_until;

// Runs `body` as an async function in the page: the JSON of its result, or "error: " and
// the message when it throws.
std::string run_js(const std::string& body) {
  std::string text = test::run_js(setup_webview(), body, PATIENCE);
  EXPECT_NE(text, "error: no answer");
  return text;
}

class ShellGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_handled = new std::vector<std::string>();
    Config config;
    config.token = std::string(64, 'b');
    config.lang = "vi";
    test::ShellInProcess shell;
    test::start_shell_in_process(
        config,
        [] {
          return [](const std::string& command, const Json& args, CommandReply reply) {
            // The page's own refresh (status without arguments, every 1500 ms) is not a
            // test's.
            if (command != "status" || !args.empty()) g_handled->push_back(command);
            reply(Json{{"ok", true}, {"command", command}});
          };
        },
        shell);
    g_home = shell.home;
    if (HasFatalFailure()) return;
    static bool loaded = false;
    g_signal_connect(setup_webview(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED) loaded = true;
                     }),
                     nullptr);
    // The first load starts the web process, which takes a while on a busy machine.
    ASSERT_TRUE(pump_until([] { return loaded && webkit_web_view_get_title(setup_webview()); },
                           2 * PATIENCE));
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(setup_window())); }));
    g_first_size = gtk_size();
    g_first_x_size = x_size();
  }

  // Every test starts from the window as the program first shows it.
  void SetUp() override {
    gtk_window_resize(setup_window(), 720, 860);
    show_setup_window();
    ASSERT_TRUE(pump_until([] {
      int w = 0, h = 0;
      gtk_window_get_size(setup_window(), &w, &h);
      return w == 720 && h == 860 && gtk_widget_get_mapped(GTK_WIDGET(setup_window()));
    }));
    ASSERT_TRUE(pump_until([] { return run_js("return innerWidth") == "720"; }));
  }
};

TEST_F(ShellGui, WindowSettings) {
  GtkWindow* window = setup_window();
  EXPECT_STREQ(gtk_window_get_title(window), "Kestrova Bridge");
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 860);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(setup_webview(), &bg);
  EXPECT_NEAR(bg.red * 255, 0x13, 0.5);
  EXPECT_NEAR(bg.green * 255, 0x17, 0.5);
  EXPECT_NEAR(bg.blue * 255, 0x22, 0.5);
  EXPECT_EQ(bg.alpha, 1.0);
  EXPECT_STREQ(webkit_web_view_get_title(setup_webview()), "Kestrova Bridge");
  // No GL compositing for the page: it costs nothing while nothing changes.
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                webkit_web_view_get_settings(setup_webview())),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_TRUE(gtk_window_get_icon_list(window) != nullptr ||
              gtk_window_get_default_icon_list() != nullptr);
}

TEST_F(ShellGui, DefaultAndMinimumSize) {
  // As first shown, before any test resized it.
  EXPECT_EQ(g_first_size, (Size{720, 860}));
  EXPECT_EQ(g_first_x_size, (Size{720, 860}));

  // The minimum is a size hint the window manager enforces...
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(setup_window()));
  ASSERT_NE(w, nullptr);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 480);
  EXPECT_EQ(hints.min_height, 520);
  // ...and the window keeps to it when asked to shrink below.
  gtk_window_resize(setup_window(), 300, 300);
  EXPECT_TRUE(pump_until([] {
    return gtk_size() == Size{480, 520} && x_size() == Size{480, 520};
  })) << gtk_size()
      << ", X " << x_size();
  gtk_window_resize(setup_window(), 479, 900);
  EXPECT_TRUE(pump_until([] {
    return gtk_size() == Size{480, 900} && x_size() == Size{480, 900};
  })) << gtk_size()
      << ", X " << x_size();
}

TEST_F(ShellGui, ScreenshotShowsTheDarkLayout) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      setup_webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        o->done = true;
      },
      &out);
  ASSERT_TRUE(pump_until([&] { return out.done; }));
  ASSERT_NE(out.surface, nullptr);
  const std::string png = std::string(KR_TEST_OUTPUT_DIR) + "/setup-window.png";
  EXPECT_EQ(cairo_surface_write_to_png(out.surface, png.c_str()), CAIRO_STATUS_SUCCESS);

  cairo_surface_flush(out.surface);
  ASSERT_EQ(cairo_image_surface_get_format(out.surface), CAIRO_FORMAT_ARGB32);
  const unsigned char* data = cairo_image_surface_get_data(out.surface);
  const int stride = cairo_image_surface_get_stride(out.surface);
  auto pixel = [&](int x, int y) {
    const auto* p = data + y * stride + x * 4;  // B G R A in memory
    return (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[0];
  };
  EXPECT_EQ(cairo_image_surface_get_width(out.surface), 720);
  EXPECT_EQ(pixel(3, 3), 0x131722u);      // page background
  EXPECT_EQ(pixel(700, 500), 0x131722u);  // right margin beside the centred column
  // Inside the first card, away from its border and content.
  const std::string rect = run_js(
      "const r = document.querySelector('.card').getBoundingClientRect();"
      "return [Math.round(r.left), Math.round(r.top), Math.round(r.right)];");
  int left = 0, top = 0, right = 0;
  ASSERT_EQ(std::sscanf(rect.c_str(), "[%d,%d,%d]", &left, &top, &right), 3) << rect;
  EXPECT_EQ(pixel(right - 6, top + 6), 0x1e222du);
  EXPECT_EQ(pixel(left + 30, top - 4), 0x131722u);
  // A step badge is the primary blue.
  const std::string badge = run_js(
      "const r = document.querySelector('.ic').getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2 - 8), Math.round(r.top + r.height / 2)];");
  int bx = 0, by = 0;
  ASSERT_EQ(std::sscanf(badge.c_str(), "[%d,%d]", &bx, &by), 2) << badge;
  EXPECT_EQ(pixel(bx, by), 0x2962ffu);
  cairo_surface_destroy(out.surface);
}

TEST_F(ShellGui, PageStyleAndPolicy) {
  EXPECT_EQ(run_js("return getComputedStyle(document.body).backgroundColor"),
            "\"rgb(19, 23, 34)\"");
  EXPECT_EQ(run_js("return getComputedStyle(document.querySelector('.card')).backgroundColor"),
            "\"rgb(30, 34, 45)\"");
  EXPECT_EQ(run_js("return document.documentElement.lang"), "\"vi\"");
  // The scheme's policy is in force: a request anywhere, even on loopback, is blocked.
  EXPECT_EQ(
      run_js("let v = false; document.addEventListener('securitypolicyviolation', () => v = true);"
             "try { await fetch('http://127.0.0.1:47999/'); return 'loaded'; }"
             "catch (e) {"
             // The violation is reported as its own event, which may come after the refusal.
             "  if (!v) await new Promise(r => {"
             "    document.addEventListener('securitypolicyviolation', r);"
             "    setTimeout(r, 20000);"
             "  });"
             "  return v;"
             "}"),
      "true");
}

TEST_F(ShellGui, TwoColumnsBecomeOneAtNarrowWidth) {
  const char* tops =
      "return [document.getElementById('reads').getBoundingClientRect().top,"
      "document.getElementById('never').getBoundingClientRect().top]";
  std::string wide = run_js(tops);
  double a = 0, b = 0;
  ASSERT_EQ(std::sscanf(wide.c_str(), "[%lf,%lf]", &a, &b), 2) << wide;
  EXPECT_EQ(a, b);
  gtk_window_resize(setup_window(), 540, 700);
  ASSERT_TRUE(pump_until([] { return run_js("return innerWidth") == "540"; }));
  std::string narrow = run_js(tops);
  ASSERT_EQ(std::sscanf(narrow.c_str(), "[%lf,%lf]", &a, &b), 2) << narrow;
  EXPECT_LT(a, b);
}

TEST_F(ShellGui, CloseHidesAndTheProgramKeepsServing) {
  GtkWindow* window = setup_window();
  gtk_window_close(window);  // the same delete request the window manager sends
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_EQ(setup_window(), window);  // not destroyed

  // A later start asks us to show it: answered from the event loop.
  std::atomic<bool> answered{false};
  std::atomic<bool> returned{false};
  std::thread second([&] {
    answered = send_show_request(instance_dir(), PATIENCE);
    returned = true;
  });
  const bool ended = pump_until([&] { return returned.load(); }, 2 * PATIENCE);
  second.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(answered.load());
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  // The page is still the setup page and still answers.
  EXPECT_EQ(run_js("return location.href"), "\"kr://localhost/setup.html\"");
}

// A later start that sends its request one byte per turn of the event loop: each byte goes
// only once a task posted to the loop has run, so a loop that waited on the connection
// would never see the request whole.
TEST_F(ShellGui, ASlowShowRequestDoesNotHoldTheEventLoop) {
  GtkWindow* window = setup_window();
  gtk_widget_hide(GTK_WIDGET(window));
  std::atomic<bool> finished{false};
  std::string answer;
  std::thread slow([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (instance_dir() / INSTANCE_SOCKET_FILE).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      for (const char c : std::string("show\n")) {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        post_to_main([ran] { *ran = true; });
        if (!test::eventually([&] { return ran->load(); })) break;
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      }
      pollfd p{fd, POLLIN, 0};
      char buffer[16];
      while (::poll(&p, 1, static_cast<int>(PATIENCE.count())) > 0) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    finished = true;
  });
  const bool ended = pump_until([&] { return finished.load(); }, 2 * PATIENCE);
  slow.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(answer, "ok\n");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

// The start-up message box: modal, titled "Kestrova Bridge", with the information icon.
TEST_F(ShellGui, MessageBoxShowsTheInformationIcon) {
  struct Seen {
    bool box = false;
    std::string title, text, icon;
  } seen;
  // Runs inside the box's own loop: looks at the box, then closes it as OK would.
  const guint look = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* out = static_cast<Seen*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* box = nullptr;
        for (GList* w = windows; w != nullptr; w = w->next)
          if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            box = GTK_WIDGET(w->data);
        g_list_free(windows);
        if (box == nullptr) return G_SOURCE_CONTINUE;
        out->box = true;
        out->title = gtk_window_get_title(GTK_WINDOW(box));
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        out->text = text != nullptr ? text : "";
        g_free(text);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(box));
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (image != nullptr && GTK_IS_IMAGE(image) && gtk_widget_get_mapped(image)) {
          const gchar* name = nullptr;
          gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
          out->icon = name != nullptr ? name : "";
        }
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
      },
      &seen);
  show_message("Kestrova Bridge đang chạy / is running");
  if (!seen.box) g_source_remove(look);
  EXPECT_TRUE(seen.box);
  EXPECT_EQ(seen.title, "Kestrova Bridge");
  EXPECT_EQ(seen.text, "Kestrova Bridge đang chạy / is running");
  EXPECT_EQ(seen.icon, "dialog-information");
}

std::vector<std::string> menu_labels() {
  std::vector<std::string> out;
  GList* items = gtk_container_get_children(GTK_CONTAINER(current_tray_menu()));
  for (GList* i = items; i; i = i->next) {
    GtkWidget* item = GTK_WIDGET(i->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("---");
    } else {
      out.push_back(std::string(gtk_widget_get_name(item)) + "=" +
                    gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    }
  }
  g_list_free(items);
  return out;
}

TEST_F(ShellGui, TrayMenuInTheChosenLanguage) {
  EXPECT_EQ(menu_labels(), (std::vector<std::string>{"show=Mở cài đặt", "chart=Mở Kestrova Chart",
                                                     "---", "quit=Thoát (ngừng lấy dữ liệu)"}));
  app_state().config.with_lock([](Config& c) { c.lang = "en"; });
  auto menu = build_tray_menu();
  ASSERT_TRUE(menu.has_value());
  set_tray_menu(*menu);
  EXPECT_EQ(menu_labels(),
            (std::vector<std::string>{"show=Open settings", "chart=Open Kestrova Chart", "---",
                                      "quit=Quit (stop the data)"}));
  // "show" from the menu brings a hidden window back; an unknown id does nothing.
  gtk_widget_hide(GTK_WIDGET(setup_window()));
  on_tray_menu("bogus");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(setup_window())));
  GList* items = gtk_container_get_children(GTK_CONTAINER(current_tray_menu()));
  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  g_list_free(items);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(setup_window())));
}

TEST_F(ShellGui, NavigationElsewhereIsRefused) {
  const char* attempts[] = {"kr://localhost/setup.html?x=1", "kr://localhost/index.html",
                            "http://127.0.0.1:47999/", "kr://localhost/setup.html#top"};
  for (const char* address : attempts) {
    SCOPED_TRACE(address);
    const int before = refused_navigations();
    run_js(std::string("location.href = '") + address + "'; return 1;");
    ASSERT_TRUE(pump_until([&] { return refused_navigations() > before; }));
    // Refused in the policy decision itself: the page is still the one it was.
    EXPECT_EQ(run_js("return location.href"), "\"kr://localhost/setup.html\"");
  }
  const int before = refused_navigations();
  webkit_web_view_load_uri(setup_webview(), "kr://localhost/other.html");
  ASSERT_TRUE(pump_until([&] { return refused_navigations() > before; }));
  EXPECT_EQ(run_js("return location.href"), "\"kr://localhost/setup.html\"");
}

TEST_F(ShellGui, NewWindowOpensNothing) {
  GList* before = gtk_window_list_toplevels();
  const guint count = g_list_length(before);
  g_list_free(before);
  // Each attempt is refused where a window would be made; once it is counted, no window
  // can come of it.
  int refused = refused_new_windows();
  EXPECT_EQ(run_js("return window.open('kr://localhost/setup.html', '_blank') === null"), "true");
  ASSERT_TRUE(pump_until([&] { return refused_new_windows() > refused; }));
  refused = refused_new_windows();
  EXPECT_EQ(run_js("const a = document.createElement('a'); a.href = 'kr://localhost/setup.html';"
                   "a.target = '_blank'; document.body.append(a); a.click(); return 1;"),
            "1");
  ASSERT_TRUE(pump_until([&] { return refused_new_windows() > refused; }));
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), count);
  g_list_free(after);
  EXPECT_EQ(run_js("return location.href"), "\"kr://localhost/setup.html\"");
}

TEST_F(ShellGui, CommandBridge) {
  g_handled->clear();
  EXPECT_EQ(parse_json(run_js("return await window.__KR__.invoke('status', {probe: 1})")),
            (Json{{"command", "status"}, {"ok", true}}));
  EXPECT_EQ(parse_json(run_js("return await window.__KR__.invoke('set_lang', {lang: 'en'})")),
            (Json{{"command", "set_lang"}, {"ok", true}}));
  EXPECT_EQ(*g_handled, (std::vector<std::string>{"status", "set_lang"}));
  // Shell commands and unknown ones are refused before the handler sees them.
  for (const char* command : {"plugin:window|close", "plugin:event|listen", "exec"}) {
    const std::string r = run_js(std::string("try { await window.__KR__.invoke('") + command +
                                 "', {}); return 'answered'; } catch (e) { return 'refused'; }");
    EXPECT_EQ(r, "\"refused\"") << command;
  }
  EXPECT_EQ(g_handled->size(), 2u);
  // The channel itself refuses a message that is not a call.
  EXPECT_EQ(
      run_js("try { await window.webkit.messageHandlers.kr.postMessage('x'); return 'answered'; }"
             "catch (e) { return 'refused'; }"),
      "\"refused\"");
  EXPECT_EQ(g_handled->size(), 2u);
}

}  // namespace
}  // namespace kr
