#include "shell/tray_presence.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <string>

#include "shell/gobject_ref.hpp"

// Last: Xlib's macros (None, Status, Bool...) would clash with names in the headers above.
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

namespace kr {

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr int BUS_TIMEOUT_MS = 1000;

using Variant = GRef<GVariant, g_variant_unref>;

// One call on the session bus; empty when it fails or times out.
Variant bus_call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                 const char* method, GVariant* args, const char* reply_type) {
  return Variant(g_dbus_connection_call_sync(
      bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_TIMEOUT_MS, nullptr, nullptr));
}

bool watcher_present(GDBusConnection* bus) {
  const Variant reply =
      bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "NameHasOwner", g_variant_new("(s)", WATCHER), "(b)");
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

bool watcher_has_host(GDBusConnection* bus) {
  const Variant reply =
      bus_call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", WATCHER, "IsStatusNotifierHostRegistered"), "(v)");
  if (!reply) return false;
  const Variant value(g_variant_get_child_value(reply.get(), 0));
  const Variant inner(g_variant_get_variant(value.get()));
  return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(inner.get());
}

// The X display, when GTK runs on one.
Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

Atom tray_selection(Display* x) {
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
  return XInternAtom(x, selection.c_str(), False);
}

// An XEmbed tray owns the screen's system-tray selection.
bool xembed_tray_present() {
  Display* x = x_display();
  return x != nullptr && XGetSelectionOwner(x, tray_selection(x)) != None;
}

// ---- watching ----

void (*g_changed)() = nullptr;
guint g_pending = 0;  // one call queued for a burst of events
int g_xfixes_event_base = -1;

gboolean run_changed(gpointer) {
  g_pending = 0;
  g_changed();
  return G_SOURCE_REMOVE;
}

void queue_changed() {
  if (g_pending == 0) g_pending = g_idle_add(run_changed, nullptr);
}

void on_watcher_name(GDBusConnection*, const gchar*, const gchar*, gpointer) { queue_changed(); }
void on_watcher_gone(GDBusConnection*, const gchar*, gpointer) { queue_changed(); }

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer) {
  queue_changed();
}

GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer) {
  if (static_cast<XEvent*>(event)->type == g_xfixes_event_base + XFixesSelectionNotify)
    queue_changed();
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool tray_shows_icon() {
  // The indicator lives on the session bus: without one it shows nowhere, not even in an
  // XEmbed tray.
  GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  // With a watcher on the bus the indicator registers there and nowhere else, so only a
  // host registered with it shows the icon; without one it falls back to the XEmbed tray.
  return watcher_present(bus.get()) ? watcher_has_host(bus.get()) : xembed_tray_present();
}

void watch_tray(void (*changed)()) {
  g_changed = changed;
  g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_name,
                   on_watcher_gone, nullptr, nullptr);
  if (GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); bus) {
    // A host registering or leaving, and the property that says whether one is there.
    g_dbus_connection_signal_subscribe(bus.get(), nullptr, WATCHER, nullptr,
                                       "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_watcher_signal, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(bus.get(), nullptr, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", "/StatusNotifierWatcher", WATCHER,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, nullptr,
                                       nullptr);
  }
  Display* x = x_display();
  int error_base = 0;
  if (x == nullptr || !XFixesQueryExtension(x, &g_xfixes_event_base, &error_base)) return;
  XFixesSelectSelectionInput(x, DefaultRootWindow(x), tray_selection(x),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  gdk_window_add_filter(nullptr, on_x_event, nullptr);
}

bool tray_watcher_on_bus() {
  GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  return bus && watcher_present(bus.get());
}

}  // namespace kr
