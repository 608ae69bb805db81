// The tests' hands on the Secret Service of their private session bus
// (DBUS_SESSION_BUS_ADDRESS):
//   silent           owns the service's name and never answers a call, as a keyring that
//                    accepted the connection and hangs; prints "owned" once it holds it
//   lock             locks the login keyring of the gnome-keyring-daemon on the bus
//   unlock PASSWORD  unlocks it with its password, without a prompt
//   prompting [HEX]  a Secret Service of our own whose prompts wait for the test: without
//                    HEX it has no keyring yet (a store makes one through a prompt); with
//                    HEX its default keyring is locked and holds the program's item with
//                    those bytes (a read unlocks it through a prompt). Prints "owned".
//   prompts          prints the kinds ("create", "unlock") of the prompts it shows now
//   shown            prints how many prompts it has shown in all
//   answer           completes the prompts it shows, as a person typing the password
//   dismiss          dismisses them, as a person pressing Cancel
//   item             prints the program's item's bytes in hex (nothing when there is none)
// Exit status 0 on success.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The well-known name that the silent and prompting modes claim, and the destination of every call
// this tool makes other than RequestName.
constexpr const char* SERVICE = "org.freedesktop.secrets";
constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
// The login collection's path on an external daemon, which lock and unlock address; the prompting
// service serves the same path as COLLECTION.
constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";

// Prints the error's message, or just "failed" when there is none, and returns 1 so that callers
// can hand it straight back as the exit status.
int failed(GError* error) {
  std::fprintf(stderr, "secret_service_tool: %s\n", error ? error->message : "failed");
  return 1;
}

// Drops every call made to this connection before GDBus could answer it.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Only incoming method calls are dropped, so the bus's reply to RequestName still gets through.
  // A filter that returns nullptr takes over the message's reference, which is why it is unreffed
  // here.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// Takes the service's name (never queued behind another owner) and says "owned".
int own_service_name(GDBusConnection* bus) {
  GError* error = nullptr;
  // This is the D-Bus RequestName flag that makes the request fail at once rather than wait in the
  // queue behind the current owner.
  constexpr guint32 DO_NOT_QUEUE = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", SERVICE, DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (!reply) return failed(error);
  guint32 owned = 0;
  g_variant_get(reply, "(u)", &owned);
  g_variant_unref(reply);
  // A reply of 1 means primary owner; any other reply ends with status 1 and the generic message.
  if (owned != 1) return failed(nullptr);
  std::puts("owned");
  // stdout to a pipe or file is buffered, and both callers then block forever. Without the flush,
  // "owned" would stay in the buffer where the waiting test never sees it.
  std::fflush(stdout);
  return 0;
}

int silent(GDBusConnection* bus) {
  // The filter is installed before the name is taken, so there is no moment at which a call to the
  // owned name could be answered, even with an error.
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  if (const int r = own_service_name(bus); r != 0) return r;
  // Waits here until the process is killed; silent never returns normally.
  for (;;) ::pause();
}

GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
               const GVariantType* type, GError** error) {
  // Every call to the service object uses a 10-second timeout, unlike RequestName, which uses the
  // default.
  return g_dbus_connection_call_sync(bus, SERVICE, SERVICE_PATH, interface, method, args, type,
                                     G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, error);
}

int lock(GDBusConnection* bus) {
  GError* error = nullptr;
  const char* paths[] = {LOGIN};
  // Only the call's success is checked. The returned locked list and prompt path are ignored, so a
  // lock that needs a prompt is not waited for.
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
  // A plain session takes an empty string as input and gives back a session path, which the secret
  // below must name.
  GVariant* opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")),
                          G_VARIANT_TYPE("(vo)"), &error);
  if (!opened) return failed(error);
  GVariant* output = nullptr;
  const char* session = nullptr;
  // session points into `opened` (the & form borrows it), so `opened` is unreffed only after the
  // call that uses the session.
  g_variant_get(opened, "(v&o)", &output, &session);
  g_variant_unref(output);
  // The secret struct is the session, empty parameters (a plain session needs none), the
  // password's raw bytes, and the content type.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  // A null reply type accepts whatever the daemon answers; only an error counts as failure.
  GVariant* reply = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN, secret),
                         nullptr, &error);
  g_variant_unref(opened);
  if (!reply) return failed(error);
  g_variant_unref(reply);
  return 0;
}

// ---- the prompting Secret Service ----

constexpr const char* COLLECTION = "/org/freedesktop/secrets/collection/login";
// OpenSession always returns this one fixed session path, and GetSecrets puts it in each secret it
// returns.
constexpr const char* SESSION = "/org/freedesktop/secrets/session/1";
// The object the tests drive prompts through. It is registered on the same connection, so it is
// reachable under SERVICE too.
constexpr const char* CONTROL_PATH = "/com/kestrova/Test";
constexpr const char* CONTROL_IFACE = "com.kestrova.Test.Keyring";

// GDBus checks calls against this description, so on_service_call only ever sees these seven
// methods, with the argument types declared here.
constexpr const char* SERVICE_XML = R"XML(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
    <method name="Unlock"><arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="Lock"><arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>)XML";

// CreateItem is the only method; the three properties are served by on_collection_get.
constexpr const char* COLLECTION_XML = R"XML(<node>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
  </interface>
</node>)XML";

constexpr const char* PROMPT_XML = R"XML(<node>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)XML";

constexpr const char* CONTROL_XML = R"XML(<node>
  <interface name="com.kestrova.Test.Keyring">
    <method name="Prompts"><arg type="as" direction="out"/></method>
    <method name="Shown"><arg type="u" direction="out"/></method>
    <method name="Answer"/>
    <method name="Dismiss"/>
    <method name="Item"><arg type="ay" direction="out"/></method>
  </interface>
</node>)XML";

// attributes are compared as a whole map when CreateItem replaces an item, and pair by pair by
// SearchItems; secret holds the raw bytes.
struct Item {
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// shown becomes true once the client calls Prompt. Only shown prompts are listed and completed by
// the control methods. registration is kept so the object can be unregistered on completion.
struct Prompt {
  std::string kind;  // "create" or "unlock"
  bool shown = false;
  guint registration = 0;
};

// The one state shared by all handlers. They all run from the main loop that prompting starts, one
// at a time.
struct Keyring {
  GDBusConnection* bus = nullptr;
  // exists turns true when the collection object is registered. Lock sets locked to exists, so
  // locked stays false while there is no collection.
  bool exists = false;
  bool locked = false;
  guint collection_registration = 0;
  std::map<std::string, Item> items;
  std::map<std::string, Prompt> prompts;
  unsigned shown = 0;
  // One counter numbers both item and prompt paths. For example, after the seeded item .../login/1
  // with next = 1, the first prompt is .../prompt/2 and a new item after it is .../login/3.
  unsigned next = 0;
  // Kept so that the collection and prompt objects can be registered later, from within handlers.
  GDBusNodeInfo* collection_info = nullptr;
  GDBusNodeInfo* prompt_info = nullptr;
};

Keyring g_keyring;

// Returns a floating variant, which the "@ao" format and the invocation replies take over.
GVariant* paths_variant(const std::vector<std::string>& paths) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

// Paths come out in std::map order, sorted as strings.
std::vector<std::string> item_paths() {
  std::vector<std::string> paths;
  for (const auto& [path, item] : g_keyring.items) paths.push_back(path);
  return paths;
}

void on_collection_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                        gpointer) {
  if (std::strcmp(method, "CreateItem") != 0) return;
  // While locked, CreateItem fails with IsLocked; a client must first unlock through a prompt.
  if (g_keyring.locked) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.IsLocked",
                                               "the keyring is locked");
    return;
  }
  GVariant* properties = nullptr;
  GVariant* secret = nullptr;
  gboolean replace = FALSE;
  // The @ forms give owned references to the properties and the secret, which are unreffed once
  // read.
  g_variant_get(args, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
  Item item;
  // Attributes are optional. An item created without them has an empty map, which a replace
  // matches only against other items with no attributes.
  if (GVariant* attributes = g_variant_lookup_value(
          properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, attributes);
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) item.attributes[k] = v;
    g_variant_unref(attributes);
  }
  // Child 2 of (oayays) is the value. The session and parameters are ignored, since plain sessions
  // carry the bytes as they are.
  GVariant* value = g_variant_get_child_value(secret, 2);
  gsize length = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
  item.secret.assign(bytes, length);
  g_variant_unref(value);
  g_variant_unref(secret);
  g_variant_unref(properties);
  std::string path;
  // With replace set, an item whose attributes are exactly equal gives up its path; if several
  // match, the last in path order is overwritten.
  for (const auto& [p, old] : g_keyring.items)
    if (replace && old.attributes == item.attributes) path = p;
  // No replaced path gives a fresh one; for example, with next = 1 the item lands at .../login/2.
  if (path.empty()) path = std::string(COLLECTION) + "/" + std::to_string(++g_keyring.next);
  g_keyring.items[path] = std::move(item);
  // A prompt path of "/" tells the client that the item was created without a prompt.
  g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", path.c_str(), "/"));
}

GVariant* on_collection_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
  if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(g_keyring.locked);
  if (std::strcmp(name, "Items") == 0) return paths_variant(item_paths());
  // Any other property, which can only be Label, reads "Login".
  return g_variant_new_string("Login");
}

const GDBusInterfaceVTable COLLECTION_VTABLE = {on_collection_call, on_collection_get, nullptr, {}};

// Registering the object makes the collection callable. exists also turns on ReadAlias and the
// Collections property.
void make_collection() {
  g_keyring.exists = true;
  g_keyring.collection_registration = g_dbus_connection_register_object(
      g_keyring.bus, COLLECTION, g_keyring.collection_info->interfaces[0], &COLLECTION_VTABLE,
      nullptr, nullptr, nullptr);
}

// Does nothing for a path no longer in prompts, so a prompt completes at most once. The result
// depends on the case: an empty string when dismissed, the collection path for "create", and every
// item path plus the collection for "unlock".
void complete(const std::string& path, bool dismissed) {
  auto it = g_keyring.prompts.find(path);
  if (it == g_keyring.prompts.end()) return;
  GVariant* result = nullptr;
  if (dismissed) {
    result = g_variant_new_string("");
  } else if (it->second.kind == "create") {
    make_collection();
    g_keyring.locked = false;
    result = g_variant_new_object_path(COLLECTION);
  } else {
    g_keyring.locked = false;
    std::vector<std::string> unlocked = item_paths();
    unlocked.push_back(COLLECTION);
    result = paths_variant(unlocked);
  }
  // The object is unregistered and erased before Completed is emitted. The null destination
  // broadcasts the signal to any listener.
  g_dbus_connection_unregister_object(g_keyring.bus, it->second.registration);
  g_keyring.prompts.erase(it);
  g_dbus_connection_emit_signal(g_keyring.bus, nullptr, path.c_str(),
                                "org.freedesktop.Secret.Prompt", "Completed",
                                g_variant_new("(bv)", dismissed, result), nullptr);
}

void on_prompt_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                    const gchar* method, GVariant*, GDBusMethodInvocation* call, gpointer) {
  const std::string at = path;
  // The reply is sent first, so the caller receives it before the Completed signal that Dismiss
  // emits below. Prompt's window-id argument is ignored.
  g_dbus_method_invocation_return_value(call, nullptr);
  if (std::strcmp(method, "Prompt") == 0) {
    auto it = g_keyring.prompts.find(at);
    // A repeated Prompt call is counted once in shown.
    if (it != g_keyring.prompts.end() && !it->second.shown) {
      it->second.shown = true;
      ++g_keyring.shown;
    }
  } else {
    // The only other declared method is Dismiss. It completes the prompt as dismissed at once,
    // whether it was shown or not.
    complete(at, true);
  }
}

const GDBusInterfaceVTable PROMPT_VTABLE = {on_prompt_call, nullptr, nullptr, {}};

// Registers a prompt object at a fresh path. It stays unshown until the client calls Prompt on it.
std::string new_prompt(const std::string& kind) {
  const std::string path = "/org/freedesktop/secrets/prompt/" + std::to_string(++g_keyring.next);
  Prompt prompt{kind, false, 0};
  prompt.registration = g_dbus_connection_register_object(
      g_keyring.bus, path.c_str(), g_keyring.prompt_info->interfaces[0], &PROMPT_VTABLE, nullptr,
      nullptr, nullptr);
  g_keyring.prompts[path] = prompt;
  return path;
}

void on_service_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* args, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  if (m == "OpenSession") {
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(args, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    // Only plain sessions are accepted, so secret values travel as raw bytes both ways.
    if (std::strcmp(algorithm, "plain") != 0) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 "plain sessions only");
      return;
    }
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(vo)", g_variant_new_string(""), SESSION));
  } else if (m == "SearchItems") {
    // An item matches when each wanted pair is present with an equal value, so an empty dictionary
    // matches every item.
    GVariant* wanted = g_variant_get_child_value(args, 0);
    std::vector<std::string> matches;
    for (const auto& [path, item] : g_keyring.items) {
      bool all = true;
      GVariantIter iter;
      g_variant_iter_init(&iter, wanted);
      const gchar* k = nullptr;
      const gchar* v = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) {
        auto at = item.attributes.find(k);
        all = all && at != item.attributes.end() && at->second == v;
      }
      if (all) matches.push_back(path);
    }
    g_variant_unref(wanted);
    const std::vector<std::string> none;
    // While locked, every match is reported in the second (locked) list and the first list is
    // empty.
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ao@ao)", paths_variant(g_keyring.locked ? none : matches),
                            paths_variant(g_keyring.locked ? matches : none)));
  } else if (m == "Unlock") {
    // When not locked, including when no collection exists yet, the requested paths are echoed as
    // unlocked, with "/" meaning no prompt.
    if (!g_keyring.locked) {
      GVariant* objects = g_variant_get_child_value(args, 0);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
      return;
    }
    // When locked, nothing is unlocked now. The client must call Prompt and wait for Completed,
    // which the test brings about with answer or dismiss.
    const std::string prompt = new_prompt("unlock");
    g_dbus_method_invocation_return_value(
        call,
        g_variant_new("(@ao@o)", paths_variant({}), g_variant_new_object_path(prompt.c_str())));
  } else if (m == "Lock") {
    // With no collection, locked stays false; the reply names COLLECTION either way.
    g_keyring.locked = g_keyring.exists;
    g_dbus_method_invocation_return_value(
        call,
        g_variant_new("(@ao@o)", paths_variant({COLLECTION}), g_variant_new_object_path("/")));
  } else if (m == "GetSecrets") {
    // The session argument is ignored. Unknown paths are skipped, and while locked the dictionary
    // comes back empty.
    GVariant* wanted = g_variant_get_child_value(args, 0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter iter;
    g_variant_iter_init(&iter, wanted);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
      auto it = g_keyring.items.find(path);
      if (it == g_keyring.items.end() || g_keyring.locked) continue;
      g_variant_builder_add(
          &b, "{o@(oayays)}", path,
          g_variant_new("(o@ay@ays)", SESSION,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, it->second.secret.data(),
                                                  it->second.secret.size(), 1),
                        "application/octet-stream"));
    }
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
  } else if (m == "ReadAlias") {
    // Every alias name gets the login collection once it exists, and "/" before that.
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(o)", g_keyring.exists ? COLLECTION : "/"));
  } else if (m == "CreateCollection") {
    // Properties and alias are ignored. No collection is returned yet, only a "create" prompt; the
    // collection appears when that prompt is answered.
    const std::string prompt = new_prompt("create");
    g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", "/", prompt.c_str()));
  }
}

GVariant* on_service_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GError**, gpointer) {
  // Collections is the only property, so the property name is not checked.
  return paths_variant(g_keyring.exists ? std::vector<std::string>{COLLECTION}
                                        : std::vector<std::string>{});
}

const GDBusInterfaceVTable SERVICE_VTABLE = {on_service_call, on_service_get, nullptr, {}};

void on_control_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  // Lists the kinds of the shown prompts still pending, in path order; completed prompts have been
  // erased and do not appear.
  if (m == "Prompts") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& [path, prompt] : g_keyring.prompts)
      if (prompt.shown) g_variant_builder_add(&b, "s", prompt.kind.c_str());
    g_dbus_method_invocation_return_value(call, g_variant_new("(@as)", g_variant_builder_end(&b)));
    return;
  }
  if (m == "Shown") {
    // A running total, not lowered when prompts complete.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", g_keyring.shown));
    return;
  }
  // Returns the secret of the item whose application attribute has this value; with several, the
  // last in path order wins, and with none the bytes are empty.
  if (m == "Item") {
    std::string bytes;
    for (const auto& [path, item] : g_keyring.items)
      if (item.attributes.count("application") &&
          item.attributes.at("application") == "kestrova-bridge")
        bytes = item.secret;
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(),
                                                               bytes.size(), 1)));
    return;
  }
  // What remains is Answer or Dismiss. The paths are gathered first because complete erases from
  // prompts during the loop. Unshown prompts stay pending.
  std::vector<std::string> shown;
  for (const auto& [path, prompt] : g_keyring.prompts)
    if (prompt.shown) shown.push_back(path);
  for (const auto& path : shown) complete(path, m == "Dismiss");
  g_dbus_method_invocation_return_value(call, nullptr);
}

const GDBusInterfaceVTable CONTROL_VTABLE = {on_control_call, nullptr, nullptr, {}};

// Reads two hex digits per byte and skips an odd trailing digit; for example, "0a1" gives the
// single byte 0x0a.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

int prompting(GDBusConnection* bus, const char* key_hex) {
  g_keyring.bus = bus;
  g_keyring.collection_info = g_dbus_node_info_new_for_xml(COLLECTION_XML, nullptr);
  g_keyring.prompt_info = g_dbus_node_info_new_for_xml(PROMPT_XML, nullptr);
  GDBusNodeInfo* service = g_dbus_node_info_new_for_xml(SERVICE_XML, nullptr);
  GDBusNodeInfo* control = g_dbus_node_info_new_for_xml(CONTROL_XML, nullptr);
  // A key seeds an existing, locked collection holding one item at .../login/1. next is set to
  // match, so later paths do not reuse 1.
  if (key_hex != nullptr) {
    make_collection();
    g_keyring.locked = true;
    g_keyring.items[std::string(COLLECTION) + "/1"] = Item{
        {{"application", "kestrova-bridge"}, {"xdg:schema", "com.kestrova.Bridge.SafeStorage"}},
        from_hex(key_hex)};
    g_keyring.next = 1;
  }
  // Both objects are registered before the name is taken, so once "owned" is printed every call
  // the test makes finds them.
  g_dbus_connection_register_object(bus, SERVICE_PATH, service->interfaces[0], &SERVICE_VTABLE,
                                    nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, CONTROL_PATH, control->interfaces[0], &CONTROL_VTABLE,
                                    nullptr, nullptr, nullptr);
  if (const int r = own_service_name(bus); r != 0) return r;
  // Runs until the process is killed; the return below is not reached.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// One call on the prompting service's control interface; its reply, or nullptr.
GVariant* control(GDBusConnection* bus, const char* method, const char* reply_type) {
  GError* error = nullptr;
  // The reply's type is checked against reply_type; a mismatch comes back as an error like any
  // other.
  GVariant* reply = g_dbus_connection_call_sync(bus, SERVICE, CONTROL_PATH, CONTROL_IFACE, method,
                                                nullptr, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  // Prints the error to stderr and leaves the exit status to the caller, which turns nullptr into
  // 1.
  if (!reply) failed(error);
  return reply;
}

int print_control(GDBusConnection* bus, const std::string& mode) {
  if (mode == "answer" || mode == "dismiss") {
    GVariant* reply = control(bus, mode == "answer" ? "Answer" : "Dismiss", "()");
    if (!reply) return 1;
    g_variant_unref(reply);
    return 0;
  }
  if (mode == "shown") {
    GVariant* reply = control(bus, "Shown", "(u)");
    if (!reply) return 1;
    guint32 n = 0;
    g_variant_get(reply, "(u)", &n);
    std::printf("%u\n", n);
    g_variant_unref(reply);
    return 0;
  }
  if (mode == "prompts") {
    GVariant* reply = control(bus, "Prompts", "(as)");
    if (!reply) return 1;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* kind = nullptr;
    while (g_variant_iter_next(iter, "&s", &kind)) std::printf("%s\n", kind);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return 0;
  }
  // Only "item" reaches this point. Each byte is printed as two lowercase hex digits with no
  // newline, so no item prints nothing.
  GVariant* reply = control(bus, "Item", "(ay)");
  if (!reply) return 1;
  GVariant* bytes = g_variant_get_child_value(reply, 0);
  gsize length = 0;
  const auto* data =
      static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &length, 1));
  for (gsize i = 0; i < length; ++i) std::printf("%02x", data[i]);
  g_variant_unref(bytes);
  g_variant_unref(reply);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Usage errors exit with 2, apart from failures, which exit with 1.
  if (argc < 2) return 2;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return failed(error);
  const std::string mode = argv[1];
  if (mode == "silent") return silent(bus);
  if (mode == "lock") return lock(bus);
  // unlock without a password falls through to the usage exit.
  if (mode == "unlock" && argc == 3) return unlock(bus, argv[2]);
  if (mode == "prompting") return prompting(bus, argc == 3 ? argv[2] : nullptr);
  if (mode == "prompts" || mode == "shown" || mode == "answer" || mode == "dismiss" ||
      mode == "item")
    return print_control(bus, mode);
  return 2;
}
