// The tests' hands on the Secret Service of their private session bus
// (DBUS_SESSION_BUS_ADDRESS):
//   silent           owns the service's name and never answers a call, as a keyring that
//                    accepted the connection and hangs; prints "owned" once it holds it
//   lock             locks the login keyring of the gnome-keyring-daemon on the bus
//   unlock PASSWORD  unlocks it with its password, without a prompt
// Exit status 0 on success.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* SERVICE = "org.freedesktop.secrets";
constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";

int failed(GError* error) {
  std::fprintf(stderr, "secret_service_tool: %s\n", error ? error->message : "failed");
  return 1;
}

// Drops every call made to this connection before GDBus could answer it.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

int silent(GDBusConnection* bus) {
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  GError* error = nullptr;
  constexpr guint32 DO_NOT_QUEUE = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", SERVICE, DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (!reply) return failed(error);
  guint32 owned = 0;
  g_variant_get(reply, "(u)", &owned);
  g_variant_unref(reply);
  if (owned != 1) return failed(nullptr);
  std::puts("owned");
  std::fflush(stdout);
  for (;;) ::pause();
}

GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
               const GVariantType* type, GError** error) {
  return g_dbus_connection_call_sync(bus, SERVICE, SERVICE_PATH, interface, method, args, type,
                                     G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, error);
}

int lock(GDBusConnection* bus) {
  GError* error = nullptr;
  const char* paths[] = {LOGIN};
  GVariant* reply =
      call(bus, "org.freedesktop.Secret.Service", "Lock",
           g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)"), &error);
  if (!reply) return failed(error);
  g_variant_unref(reply);
  return 0;
}

// gnome-keyring's own interface for unlocking with the password, in a plain session.
int unlock(GDBusConnection* bus, const std::string& password) {
  GError* error = nullptr;
  GVariant* opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")),
                          G_VARIANT_TYPE("(vo)"), &error);
  if (!opened) return failed(error);
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  g_variant_unref(output);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  GVariant* reply = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN, secret),
                         nullptr, &error);
  g_variant_unref(opened);
  if (!reply) return failed(error);
  g_variant_unref(reply);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return failed(error);
  const std::string mode = argv[1];
  if (mode == "silent") return silent(bus);
  if (mode == "lock") return lock(bus);
  if (mode == "unlock" && argc == 3) return unlock(bus, argv[2]);
  return 2;
}
