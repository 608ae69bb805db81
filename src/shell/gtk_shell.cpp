#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "shell/command_bridge.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/setup_page.hpp"
#include "shell/tray_presence.hpp"
#include "shell/window_policy.hpp"

namespace kr {

namespace {

struct Shell {
  ShellLaunch launch;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  AppIndicator* tray = nullptr;
  std::string tray_icon_file;
  int tray_remakes = 0;
  GtkMenu* menu = nullptr;
  std::optional<bool> tray_shown;  // as the page was last told
  int refused_new_windows = 0;
  int refused_navigations = 0;
};

// The shell lives for the whole process once built.
Shell* g_shell = nullptr;

constexpr const char* MEMORY_MONITOR_SWITCH = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
// Whether this process set the switch (rather than the user): then it is not passed on.
bool g_set_memory_monitor_switch = false;

constexpr GdkRGBA BACKGROUND{0x13 / 255.0, 0x17 / 255.0, 0x22 / 255.0, 1.0};

// Runs a handler's body for a toolkit callback: nothing may unwind into C frames, so an
// exception (only running out of memory is possible here) ends the process plainly.
template <class F>
void guarded(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    fatal("a window or tray handler failed");
  }
}

// ---- the "kr" scheme ----

void answer_scheme_request(WebKitURISchemeRequest* request) {
  const SchemeAnswer answer = serve_setup_page(webkit_uri_scheme_request_get_uri(request));
  GRef<GBytes, g_bytes_unref> bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(answer.headers[0].second).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  guarded([&] { answer_scheme_request(request); });
}

// ---- navigation and new windows ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && allow_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        ++g_shell->refused_navigations;
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      ++g_shell->refused_new_windows;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses: the toolkit's default
  }
}

// deny_new_window: the page never gets a second window.
GtkWidget* deny_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  ++g_shell->refused_new_windows;
  return nullptr;
}

// ---- the tray, and the window's close button ----

// Said once, the first time the program finds no tray.
void report_no_tray() {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(stderr, "%s\n", std::string(NO_TRAY_MESSAGE).c_str());
}

// on_window_event: the close button hides the window; the program keeps running in the
// tray. With no tray to bring the window back or to quit from, the close quits, as the
// menu's "quit" does.
gboolean on_window_event(GtkWidget* window, GdkEvent*, gpointer) {
  guarded([&] {
    if (tray_shows_icon()) {
      gtk_widget_hide(window);
      return;
    }
    report_no_tray();
    quit_process();
  });
  return TRUE;
}

// The page's note on closing the window follows whether a tray shows the icon.
void tell_page_about_tray(bool shown) {
  g_shell->tray_shown = shown;
  const std::string script = tray_event_script(shown);
  webkit_web_view_evaluate_javascript(g_shell->webview, script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void on_page_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  guarded([&] {
    if (event == WEBKIT_LOAD_FINISHED) tell_page_about_tray(tray_shows_icon());
  });
}

void on_tray_changed() {
  guarded([] {
    const bool shown = tray_shows_icon();
    if (g_shell->tray_shown && *g_shell->tray_shown != shown) tell_page_about_tray(shown);
  });
}

// Started hidden: once the icon has had its moment, a desktop where no tray shows it gets
// the window, so that the user always sees one of the two.
gboolean on_hidden_start_check(gpointer) {
  guarded([] {
    if (!tray_shows_icon()) gtk_widget_show(g_shell->window);
  });
  return G_SOURCE_REMOVE;
}

// ---- the command bridge ----

// One call's answer channel. Answered at most once; a call that is dropped unanswered is
// rejected, so the page's promise always settles.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_.get(), "no answer");
  }

  void answer(const Result<Json>& result) {
    if (answered_) return;
    answered_ = true;
    if (result) {
      const std::string text = to_json_text(*result);
      GObjectRef<JSCValue> value(jsc_value_new_from_json(context_.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().c_str());
    }
  }

 private:
  GRef<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
  GObjectRef<JSCContext> context_;
  bool answered_ = false;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Nothing may unwind into the toolkit: a command that throws is answered as a failure.
  try {
    char* json = jsc_value_to_json(value, 0);
    const std::string message = json != nullptr ? json : "";
    g_free(json);
    const char* uri = g_shell->webview ? webkit_web_view_get_uri(g_shell->webview) : nullptr;
    // Messages reach this handler only from the webview of the window "main"; frames
    // other than the top one cannot load anything but this same page (navigation
    // filter, CSP).
    const CallOrigin origin{SETUP_WINDOW_LABEL, true, uri != nullptr ? uri : ""};
    dispatch_call(g_shell->launch.config, origin, message, g_shell->launch.handle_invoke,
                  [pending](Result<Json> result) { pending->answer(result); });
  } catch (const std::exception& e) {
    pending->answer(fail(std::string("command failed: ") + e.what()));
  } catch (...) {
    pending->answer(fail("command failed"));
  }
  return TRUE;
}

// ---- the instance socket ----

// A later start's connection, read as its bytes arrive and dropped once served or when its
// time is up; the loop never waits on it.
struct InstanceConnection {
  InstanceClient client;
  guint watch = 0;
  guint timer = 0;
};

bool serve_connection(InstanceConnection* connection) {
  bool done = true;
  guarded([&] { done = connection->client.serve([] { show_setup_window(); }); });
  return done;
}

gboolean on_instance_bytes(gint, GIOCondition, gpointer data) {
  auto* connection = static_cast<InstanceConnection*>(data);
  if (!serve_connection(connection)) return G_SOURCE_CONTINUE;
  g_source_remove(connection->timer);
  delete connection;
  return G_SOURCE_REMOVE;
}

gboolean on_instance_time_up(gpointer data) {
  auto* connection = static_cast<InstanceConnection*>(data);
  (void)serve_connection(connection);  // what came just before the time ran out
  g_source_remove(connection->watch);
  delete connection;
  return G_SOURCE_REMOVE;
}

gboolean on_instance_request(gint fd, GIOCondition, gpointer) {
  guarded([&] {
    while (auto client = InstanceClient::accept(fd)) {
      auto* connection = new InstanceConnection{std::move(*client)};
      connection->watch = g_unix_fd_add(connection->client.fd(),
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        on_instance_bytes, connection);
      connection->timer = g_timeout_add(static_cast<guint>(INSTANCE_CLIENT_TIME.count()),
                                        on_instance_time_up, connection);
    }
  });
  return G_SOURCE_CONTINUE;
}

// ---- icons ----

GList* icon_pixbufs() {
  GList* list = nullptr;
  for (const auto& image : g_shell->launch.config.default_window_icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        list = g_list_append(list, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  return list;
}

// AppIndicator takes its icon from a file: the compiled-in image is put into our runtime
// folder for it. nullopt when there is nothing to show.
std::optional<std::filesystem::path> tray_icon_folder() {
  const auto& icons = g_shell->launch.config.default_window_icon;
  const IconImage* chosen = nullptr;
  for (const auto& image : icons)
    if (image.size == 64) chosen = &image;
  if (chosen == nullptr) return std::nullopt;
  const auto dir = instance_dir() / "icons";
  if (!create_private_dirs(dir)) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(chosen->png.data()),
                               chosen->png.size());
  if (!replace_file(dir, "kestrova-bridge.png", "kestrova-bridge.png.tmp", bytes))
    return std::nullopt;
  return dir;
}

// ---- the tray icon ----

// The indicator library can lose a race at its start: when the tray's watcher is already on
// the bus, the watcher's answer may arrive before the library's own bus connection, and
// then the icon never registers with it (GLib logs a failed g_dbus_proxy_new assertion).
// So a while after the icon is made, an icon that a watcher on the bus still does not know
// is made again, a few times at most.
constexpr guint TRAY_CHECK_SECONDS = 3;
constexpr int TRAY_REMAKES = 3;

AppIndicator* make_tray() {
  AppIndicator* tray = app_indicator_new("kestrova-bridge", g_shell->tray_icon_file.c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray == nullptr) return nullptr;
  app_indicator_set_title(tray, std::string(WINDOW_TITLE).c_str());
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

gboolean on_tray_check(gpointer) {
  guarded([] {
    gboolean connected = FALSE;
    g_object_get(g_shell->tray, "connected", &connected, nullptr);
    if (connected || !tray_watcher_on_bus() || g_shell->tray_remakes >= TRAY_REMAKES) return;
    AppIndicator* fresh = make_tray();
    if (fresh == nullptr) return;
    ++g_shell->tray_remakes;
    // The old icon gives up its bus object and its menu before the new one registers
    // them; the library may still hold a reference of its own to it.
    GObjectRef<GtkMenu> menu(GTK_MENU(g_object_ref(g_shell->menu)));
    g_object_run_dispose(G_OBJECT(g_shell->tray));
    g_object_unref(g_shell->tray);
    g_shell->tray = fresh;
    set_tray_menu(menu.get());
    g_timeout_add_seconds(TRAY_CHECK_SECONDS, on_tray_check, nullptr);
  });
  return G_SOURCE_REMOVE;
}

// ---- setup_app ----

// The webview's context: its own ephemeral data (nothing written to disk) and the scheme
// "kr" that serves the page.
GObjectRef<WebKitWebContext> make_web_context() {
  GObjectRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
  GObjectRef<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_register_uri_scheme(context.get(), "kr", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "kr");
  webkit_security_manager_register_uri_scheme_as_local(security, "kr");
  return context;
}

// The command bridge in the top frame: its message handler and the script that gives
// the page window.__KR__.
Result<GObjectRef<WebKitUserContentManager>> make_command_bridge() {
  GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string handler(BRIDGE_HANDLER_NAME);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content.get(), handler.c_str(), nullptr))
    return fail("command bridge unavailable");
  g_signal_connect(content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  const std::string script(BRIDGE_SCRIPT);
  GRef<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());
  return content;
}

// The window "main", empty and not yet shown.
GtkWidget* make_window() {
  GList* icons = icon_pixbufs();
  if (icons != nullptr) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(SETUP_WINDOW_LABEL).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(WINDOW_TITLE).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 860);
  GdkGeometry geometry{};
  geometry.min_width = 480;
  geometry.min_height = 520;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: #131722; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_event), nullptr);
  return window;
}

// The webview, with its policies. It holds its own references of the context and the
// content manager.
GtkWidget* make_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Static cards need no GL compositing: without it an idle refresh of the page costs no
  // software-rendering threads in the web process.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &BACKGROUND);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(deny_new_window), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_page_loaded), nullptr);
  return view;
}

// The window with the page loading in it, shown unless the start is hidden.
Result<void> open_window(bool start_hidden) {
  GObjectRef<WebKitWebContext> context = make_web_context();
  auto content = make_command_bridge();
  if (!content) return fail(content.error());
  GtkWidget* window = make_window();
  GtkWidget* view = make_view(context.get(), content->get());
  gtk_container_add(GTK_CONTAINER(window), view);  // the window owns the view from here
  gtk_widget_show(view);
  // The window is the toolkit's (a toplevel lives until destroyed); the shell keeps it for
  // the rest of the process.
  g_shell->window = window;
  g_shell->webview = WEBKIT_WEB_VIEW(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(SETUP_URL).c_str());
  if (!start_hidden) gtk_widget_show(window);
  return {};
}

// The tray icon "main" with its menu, and the check that it registers.
Result<void> open_tray_icon() {
  auto menu = build_tray_menu();
  if (!menu) return fail(menu.error());
  // An absolute file name as the icon: the indicator's theme-path mode reads past the end
  // of the theme's search path in its fallback icon, so it is not used.
  const auto icon_dir = tray_icon_folder();
  g_shell->tray_icon_file = icon_dir ? (*icon_dir / "kestrova-bridge.png").string() : "";
  g_shell->tray = make_tray();
  if (g_shell->tray == nullptr) {
    gtk_widget_destroy(GTK_WIDGET(*menu));
    return fail("tray icon unavailable");
  }
  set_tray_menu(*menu);
  g_timeout_add_seconds(TRAY_CHECK_SECONDS, on_tray_check, nullptr);
  return {};
}

// Whether a tray shows the icon, from now on: the page's note follows it, and a desktop
// without one hears so once and gets the window of a hidden start.
void follow_the_tray(bool start_hidden) {
  watch_tray(on_tray_changed);
  if (tray_shows_icon()) return;
  report_no_tray();
  if (start_hidden) g_timeout_add_seconds(TRAY_CHECK_SECONDS, on_hidden_start_check, nullptr);
}

Result<void> setup_app(bool start_hidden) {
  if (auto opened = open_window(start_hidden); !opened) return opened;
  if (auto tray = open_tray_icon(); !tray) return tray;
  // Later starts ask us to show the window.
  if (g_shell->launch.instance_listen_fd >= 0)
    g_unix_fd_add(g_shell->launch.instance_listen_fd, G_IO_IN, on_instance_request, nullptr);
  follow_the_tray(start_hidden);
  return {};
}

void on_menu_item(GtkMenuItem* item, gpointer) {
  guarded([&] { on_tray_menu(gtk_widget_get_name(GTK_WIDGET(item))); });
}

}  // namespace

Result<GtkMenu*> build_tray_menu() {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("menu unavailable");
  const std::string lang =
      g_shell != nullptr && g_shell->launch.ui_lang ? g_shell->launch.ui_lang() : program_ui_lang();
  for (const auto& entry : tray_menu_entries(lang)) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
    if (item == nullptr) {
      gtk_widget_destroy(menu);
      return fail("menu item unavailable");
    }
    if (!entry.separator) {
      gtk_widget_set_name(item, entry.id.c_str());
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

void set_tray_menu(GtkMenu* menu) {
  if (g_shell == nullptr || g_shell->tray == nullptr) return;
  app_indicator_set_menu(g_shell->tray, menu);
  // The middle click (the indicator's secondary activation) shows the window: the
  // tray protocol has no separate left click.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  if (items != nullptr)
    app_indicator_set_secondary_activate_target(g_shell->tray, GTK_WIDGET(items->data));
  g_list_free(items);
  g_shell->menu = menu;
}

GtkMenu* current_tray_menu() { return g_shell ? g_shell->menu : nullptr; }
GtkWindow* setup_window() { return g_shell ? GTK_WINDOW(g_shell->window) : nullptr; }
WebKitWebView* setup_webview() { return g_shell ? g_shell->webview : nullptr; }
int refused_new_windows() { return g_shell ? g_shell->refused_new_windows : 0; }
int refused_navigations() { return g_shell ? g_shell->refused_navigations : 0; }

void show_setup_window() {
  if (g_shell == nullptr || g_shell->window == nullptr) return;
  GtkWindow* window = GTK_WINDOW(g_shell->window);
  gtk_widget_show(g_shell->window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void on_tray_menu(std::string_view id) {
  if (id == "chart") {
    open_chart();
  } else if (id == "show") {
    show_setup_window();
  } else if (id == "quit") {
    // Ends everything at once; worker threads end with the process.
    quit_process();
  }
}

void quiet_webkit_memory_monitor() {
  if (std::getenv(MEMORY_MONITOR_SWITCH) != nullptr) return;
  g_set_memory_monitor_switch = ::setenv(MEMORY_MONITOR_SWITCH, "1", 0) == 0;
}

void shell_open(std::string_view text) {
  const std::string uri(text);
  GObjectRef<GAppLaunchContext> context(g_app_launch_context_new());
  if (g_set_memory_monitor_switch)
    g_app_launch_context_unsetenv(context.get(), MEMORY_MONITOR_SWITCH);
  (void)g_app_info_launch_default_for_uri(uri.c_str(), context.get(), nullptr);
}

void open_chart() {
  shell_open(g_shell != nullptr && g_shell->launch.chart_address ? g_shell->launch.chart_address()
                                                                 : program_chart_address());
}

void post_to_main(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          fatal("a task on the main thread failed");
        }
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void show_message(std::string_view text) {
  const std::string message(text);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(WINDOW_TITLE).c_str());
  // GTK 3 no longer draws the message type's icon by itself; the dialog's image is the
  // only place left for it.
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(icon);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

Result<void> build_shell(ShellLaunch launch) {
  if (g_shell != nullptr) return fail("the shell is already built");
  g_set_prgname("kestrova-bridge");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  g_set_application_name(launch.config.product_name.c_str());
  const bool start_hidden = launch.start_hidden;
  g_shell = new Shell{};
  g_shell->launch = std::move(launch);
  return setup_app(start_hidden);
}

namespace {

class GtkDesktopShell final : public DesktopShell {
 public:
  Result<void> build(ShellLaunch launch) override { return build_shell(std::move(launch)); }
  void run() override { gtk_main(); }
  void show_message(std::string_view text) override { kr::show_message(text); }
  void open(std::string_view address) override { shell_open(address); }
  void open_chart() override { kr::open_chart(); }
  void rebuild_tray_menu() override {
    if (auto menu = build_tray_menu()) set_tray_menu(*menu);
  }
  [[noreturn]] void quit() override { quit_process(); }
  void post_to_main(std::function<void()> task) override { kr::post_to_main(std::move(task)); }
};

}  // namespace

DesktopShell& gtk_desktop_shell() {
  static GtkDesktopShell shell;
  return shell;
}

}  // namespace kr
