#include "shell/tray_presence.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <string>

#include "shell/gobject_ref.hpp"

// Last: Xlib's macros (None, Status, Bool...) would clash with names in the headers above.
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

// An XEmbed tray owns the screen's system-tray selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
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

bool tray_watcher_on_bus() {
  GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  return bus && watcher_present(bus.get());
}

}  // namespace kr
