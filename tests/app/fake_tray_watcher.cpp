// A StatusNotifierItem watcher for the tests, on the session bus that
// DBUS_SESSION_BUS_ADDRESS names: "host" says a tray host is registered, "no-host" says
// none is (a watcher whose panel is gone). It writes "ready" on standard error once it
// owns the watcher's name, and "item <service>" for each item that registers. It ends
// with the bus.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

bool g_host = false;
std::string g_item;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
             const gchar* method, GVariant* args, GDBusMethodInvocation* call, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(args, "(&s)", &service);
    // An item that names only its object path is served by its sender.
    g_item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", g_item.c_str()), nullptr);
    std::fprintf(stderr, "item %s\n", g_item.c_str());
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(g_host);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar* items[] = {g_item.c_str(), nullptr};
  return g_variant_new_strv(items, g_item.empty() ? 0 : 1);
}

const GDBusInterfaceVTable VTABLE = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer info) {
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                    static_cast<GDBusInterfaceInfo*>(info), &VTABLE, nullptr,
                                    nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { std::fprintf(stderr, "ready\n"); }

void on_name_lost(GDBusConnection*, const gchar*, gpointer) { std::_Exit(1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "no-host") != 0)) {
    std::fprintf(stderr, "usage: fake_tray_watcher host|no-host\n");
    return 2;
  }
  g_host = std::strcmp(argv[1], "host") == 0;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_name_lost, node->interfaces[0], nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
