#include "platform/keyring.hpp"

// The D-Bus-level part of libsecret's API (object paths, a secret's encoding for the
// session): the program makes the calls itself, each with its own time limit, and shows
// the keyring's prompts itself.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kr {

namespace {

constexpr const char* SCHEMA_NAME = "com.kestrova.Bridge.SafeStorage";
constexpr const char* APP_ATTRIBUTE = "application";
constexpr const char* APP_NAME = "kestrova-bridge";
constexpr const char* ITEM_LABEL = "Kestrova Bridge Safe Storage";
// The label of a default keyring that the keyring makes for us.
constexpr const char* KEYRING_LABEL = "Login";

constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE_IFACE = "org.freedesktop.Secret.Service";
constexpr const char* COLLECTION_IFACE = "org.freedesktop.Secret.Collection";
constexpr const char* PROMPT_IFACE = "org.freedesktop.Secret.Prompt";
constexpr const char* NO_OBJECT = "/";

constexpr int CALL_TIMEOUT_MS = static_cast<int>(KEYRING_WAIT.count() * 1000);

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

std::string no_answer() {
  return "no answer within " + std::to_string(KEYRING_WAIT.count()) + " s";
}

// The attributes of our item, as libsecret's schema search and store write them.
GVariant* our_attributes() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", APP_ATTRIBUTE, APP_NAME);
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", SCHEMA_NAME);
  return g_variant_builder_end(&builder);
}

std::vector<std::string> object_paths(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

GVariant* path_array(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& path : paths) g_variant_builder_add(&builder, "o", path.c_str());
  return g_variant_builder_end(&builder);
}

// Opening the service is libsecret's own sequence of calls, which takes no time limit
// but a cancellable: a timer cancels it once KEYRING_WAIT has passed. Nothing of it
// prompts, so cancelling is safe.
class Deadline {
 public:
  Deadline()
      : cancellable_(g_cancellable_new()), timer_([c = cancellable_.get()](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any woken;
          std::unique_lock lock(m);
          woken.wait_for(lock, stop, KEYRING_WAIT, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(c);
        }) {}
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()) != FALSE; }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::jthread timer_;
};

// One exchange with the keyring: its service object, with a session open, and the main
// context on which this thread waits for its answers.
class Exchange {
 public:
  Exchange() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.get());
  }
  ~Exchange() {
    service_.reset();
    // What the service object left queued is dropped with it.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // A service object of our own (not libsecret's shared one): a fresh one each time, so a
  // keyring that was restarted since the last call is met as it is now. Only a bus that
  // cannot be reached or a name nobody owns (and none can start) say that the session has
  // no keyring.
  std::optional<KeyringResult> open() {
    const Deadline deadline;
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!bus) {
      if (deadline.passed()) return KeyringResult{KeyringAnswer::unavailable, no_answer()};
      return KeyringResult{KeyringAnswer::no_service,
                           std::string("no session bus: ") + error->message};
    }
    raw = nullptr;
    service_.reset(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw));
    error.reset(raw);
    if (service_) return std::nullopt;
    if (deadline.passed()) return KeyringResult{KeyringAnswer::unavailable, no_answer()};
    const bool nobody =
        error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    return KeyringResult{nobody ? KeyringAnswer::no_service : KeyringAnswer::unavailable,
                         error->message};
  }

  SecretService* service() const { return service_.get(); }
  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service())); }
  const char* name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service())); }
  GMainContext* context() const { return context_.get(); }

  // One method call, answered within KEYRING_WAIT; the reply, or what went wrong in `why`.
  VariantPtr call(const char* path, const char* iface, const char* method, GVariant* args,
                  const char* reply_type, KeyringResult& why) const {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus(), name(), path, iface, method, args, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &raw));
    const ErrorPtr error(raw);
    if (reply) return reply;
    const bool timed_out = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (!timed_out) g_dbus_error_strip_remote_error(error.get());
    why = {KeyringAnswer::unavailable, timed_out ? no_answer() : std::string(error->message)};
    return nullptr;
  }

 private:
  std::unique_ptr<GMainContext, ContextUnref> context_;
  GObjectPtr<SecretService> service_;
};

// ---- the keyring's prompts ----

// A prompt of the keyring's own, from the moment we ask it to show until it completes.
// Every callback below runs on the exchange's context, on this thread; `holds` counts
// those that may still come, so the wait ends only once none can.
struct PromptWait {
  bool ended = false;
  bool completed = false;  // the person answered (not dismissed)
  bool asked_to_dismiss = false;
  std::string why;
  VariantPtr result;
  int holds = 0;
};

void release(gpointer data) { --static_cast<PromptWait*>(data)->holds; }

void end_prompt(PromptWait& wait, std::string why) {
  if (wait.ended) return;
  wait.ended = true;
  wait.why = std::move(why);
}

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
  auto& wait = *static_cast<PromptWait*>(data);
  if (wait.ended) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
    end_prompt(wait, "the keyring's prompt ended strangely");
    return;
  }
  gboolean dismissed = TRUE;
  GVariant* result = nullptr;
  g_variant_get(parameters, "(bv)", &dismissed, &result);
  wait.result.reset(result);
  wait.completed = !dismissed && !wait.asked_to_dismiss;
  end_prompt(wait, wait.asked_to_dismiss ? "nobody answered the keyring's prompt within " +
                                               std::to_string(KEYRING_PROMPT_WAIT.count()) + " min"
                                         : "the keyring's prompt was dismissed");
}

void on_keyring_gone(GDBusConnection*, const gchar*, gpointer data) {
  end_prompt(*static_cast<PromptWait*>(data), "the keyring went away during its prompt");
}

void on_prompt_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  auto& wait = *static_cast<PromptWait*>(data);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
  const ErrorPtr error(raw);
  if (error) {
    g_dbus_error_strip_remote_error(error.get());
    end_prompt(wait, std::string("the keyring's prompt did not show: ") + error->message);
  }
  --wait.holds;
}

void on_dismiss_sent(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
  const ErrorPtr error(raw);
  --static_cast<PromptWait*>(data)->holds;
}

struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

struct PromptTimers {
  const Exchange* exchange;
  const char* path;
  PromptWait* wait;
  std::unique_ptr<GSource, SourceDestroy> time_up;
  std::unique_ptr<GSource, SourceDestroy> grace;
};

std::unique_ptr<GSource, SourceDestroy> timer(std::chrono::seconds after, GSourceFunc fire,
                                              PromptTimers* timers) {
  std::unique_ptr<GSource, SourceDestroy> source(
      g_timeout_source_new_seconds(static_cast<guint>(after.count())));
  g_source_set_callback(source.get(), fire, timers, nullptr);
  g_source_attach(source.get(), timers->exchange->context());
  return source;
}

// The keyring did not confirm that it withdrew the prompt: we stop listening.
gboolean on_grace_over(gpointer data) {
  end_prompt(*static_cast<PromptTimers*>(data)->wait, "the keyring did not withdraw its prompt");
  return G_SOURCE_REMOVE;
}

// The person's time is up: the prompt is withdrawn, and the keyring gets KEYRING_WAIT to
// say so.
gboolean on_prompt_time_up(gpointer data) {
  auto& timers = *static_cast<PromptTimers*>(data);
  PromptWait& wait = *timers.wait;
  wait.asked_to_dismiss = true;
  ++wait.holds;
  g_dbus_connection_call(timers.exchange->bus(), timers.exchange->name(), timers.path, PROMPT_IFACE,
                         "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         CALL_TIMEOUT_MS, nullptr, on_dismiss_sent, &wait);
  timers.grace = timer(KEYRING_WAIT, on_grace_over, &timers);
  return G_SOURCE_REMOVE;
}

// Shows the prompt at `path` and waits for the person: its result (of `result_type`) when
// they answered it, else nullptr with `why` told.
VariantPtr run_prompt(const Exchange& exchange, const char* path, const char* result_type,
                      KeyringResult& why) {
  gchar* unique = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(exchange.service()));
  if (unique == nullptr) {
    why = {KeyringAnswer::unavailable, "the keyring went away"};
    return nullptr;
  }
  PromptWait wait;
  wait.holds = 3;  // the signal, the name watch, the call that shows the prompt
  const guint signal = g_dbus_connection_signal_subscribe(
      exchange.bus(), unique, PROMPT_IFACE, "Completed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_prompt_completed, &wait, release);
  const guint watch =
      g_bus_watch_name_on_connection(exchange.bus(), unique, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                     on_keyring_gone, &wait, release);
  g_dbus_connection_call(exchange.bus(), unique, path, PROMPT_IFACE, "Prompt",
                         g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         CALL_TIMEOUT_MS, nullptr, on_prompt_shown, &wait);
  g_free(unique);

  PromptTimers timers{&exchange, path, &wait, nullptr, nullptr};
  timers.time_up = timer(std::chrono::duration_cast<std::chrono::seconds>(KEYRING_PROMPT_WAIT),
                         on_prompt_time_up, &timers);
  while (!wait.ended) g_main_context_iteration(exchange.context(), TRUE);
  timers.time_up.reset();
  timers.grace.reset();
  g_dbus_connection_signal_unsubscribe(exchange.bus(), signal);
  g_bus_unwatch_name(watch);
  while (wait.holds > 0) g_main_context_iteration(exchange.context(), TRUE);

  if (!wait.completed) {
    why = {KeyringAnswer::dismissed, wait.why};
    return nullptr;
  }
  if (!wait.result || !g_variant_is_of_type(wait.result.get(), G_VARIANT_TYPE(result_type))) {
    why = {KeyringAnswer::unavailable, "the keyring's prompt gave no usable answer"};
    return nullptr;
  }
  return std::move(wait.result);
}

// A call that may hand back a prompt (its object path in the reply's last member, "/" for
// none): the reply's first member, from the reply or, after a prompt, from the prompt's
// result.
VariantPtr call_with_prompt(const Exchange& exchange, KeyringPrompt allowed, const char* path,
                            const char* iface, const char* method, GVariant* args,
                            const char* reply_type, const char* result_type, KeyringResult& why) {
  const VariantPtr reply = exchange.call(path, iface, method, args, reply_type, why);
  if (!reply) return nullptr;
  VariantPtr first(g_variant_get_child_value(reply.get(), 0));
  const VariantPtr prompt(g_variant_get_child_value(reply.get(), 1));
  const char* prompt_path = g_variant_get_string(prompt.get(), nullptr);
  if (std::strcmp(prompt_path, NO_OBJECT) == 0) return first;
  if (allowed == KeyringPrompt::allowed) return run_prompt(exchange, prompt_path, result_type, why);
  // Never shown: the keyring may let it go.
  KeyringResult ignored{KeyringAnswer::unavailable, {}};
  (void)exchange.call(prompt_path, PROMPT_IFACE, "Dismiss", nullptr, "()", ignored);
  why = {KeyringAnswer::locked, "the keyring is locked"};
  return nullptr;
}

// Unlocks `paths`; the paths now unlocked.
std::optional<std::vector<std::string>> unlock(const Exchange& exchange,
                                               const std::vector<std::string>& paths,
                                               KeyringResult& why) {
  const VariantPtr unlocked =
      call_with_prompt(exchange, KeyringPrompt::allowed, SERVICE_PATH, SERVICE_IFACE, "Unlock",
                       g_variant_new("(@ao)", path_array(paths)), "(aoo)", "ao", why);
  if (!unlocked) return std::nullopt;
  return object_paths(unlocked.get());
}

}  // namespace

KeyringResult keyring_read_key(std::span<std::uint8_t, KEYRING_KEY_LEN> key, KeyringPrompt prompt) {
  Exchange exchange;
  if (auto failed = exchange.open()) return *failed;
  KeyringResult why{KeyringAnswer::unavailable, {}};

  const VariantPtr found =
      exchange.call(SERVICE_PATH, SERVICE_IFACE, "SearchItems",
                    g_variant_new("(@a{ss})", our_attributes()), "(aoao)", why);
  if (!found) return why;
  const VariantPtr unlocked_array(g_variant_get_child_value(found.get(), 0));
  const VariantPtr locked_array(g_variant_get_child_value(found.get(), 1));
  std::vector<std::string> unlocked = object_paths(unlocked_array.get());
  const std::vector<std::string> locked = object_paths(locked_array.get());
  // Locked items are listed too: "absent" means the keyring holds none of ours at all,
  // never that it would not show one.
  if (unlocked.empty() && locked.empty()) return {KeyringAnswer::absent, {}};
  if (unlocked.empty()) {
    if (prompt == KeyringPrompt::never) return {KeyringAnswer::locked, "the keyring is locked"};
    auto opened = unlock(exchange, locked, why);
    if (!opened) return why;
    unlocked = std::move(*opened);
    if (unlocked.empty()) return {KeyringAnswer::unavailable, "the keyring stayed locked"};
  }

  const char* session = secret_service_get_session_dbus_path(exchange.service());
  const VariantPtr secrets = exchange.call(
      SERVICE_PATH, SERVICE_IFACE, "GetSecrets",
      g_variant_new("(@ao@o)", path_array(unlocked), g_variant_new_object_path(session)),
      "(a{o(oayays)})", why);
  if (!secrets) return why;
  const VariantPtr map(g_variant_get_child_value(secrets.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, map.get());
  const gchar* item = nullptr;
  GVariant* encoded = nullptr;
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &item, &encoded)) {
    const VariantPtr owned(encoded);
    const ValuePtr value(secret_service_decode_dbus_secret(exchange.service(), owned.get()));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (length != KEYRING_KEY_LEN) continue;
    std::memcpy(key.data(), bytes, KEYRING_KEY_LEN);
    return {KeyringAnswer::done, {}};
  }
  return {KeyringAnswer::unavailable, "the keyring's item is not a key of 32 bytes"};
}

KeyringResult keyring_store_key(std::span<const std::uint8_t, KEYRING_KEY_LEN> key,
                                KeyringPrompt prompt) {
  Exchange exchange;
  if (auto failed = exchange.open()) return *failed;
  KeyringResult why{KeyringAnswer::unavailable, {}};

  // The default keyring, made first when there is none (the keyring asks the person for
  // its password).
  const VariantPtr alias = exchange.call(SERVICE_PATH, SERVICE_IFACE, "ReadAlias",
                                         g_variant_new("(s)", "default"), "(o)", why);
  if (!alias) return why;
  std::string collection;
  {
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    collection = path;
  }
  if (collection == NO_OBJECT) {
    if (prompt == KeyringPrompt::never)
      return {KeyringAnswer::locked, "there is no default keyring yet"};
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(KEYRING_LABEL));
    const VariantPtr made =
        call_with_prompt(exchange, prompt, SERVICE_PATH, SERVICE_IFACE, "CreateCollection",
                         g_variant_new("(@a{sv}s)", g_variant_builder_end(&properties), "default"),
                         "(oo)", "o", why);
    if (!made) return why;
    collection = g_variant_get_string(made.get(), nullptr);
    if (collection == NO_OBJECT) return {KeyringAnswer::unavailable, "no default keyring was made"};
  }

  // A locked keyring takes no item: the keyring asks the person to unlock it first.
  const VariantPtr locked_reply =
      exchange.call(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", COLLECTION_IFACE, "Locked"), "(v)", why);
  if (!locked_reply) return why;
  VariantPtr locked_value;
  {
    GVariant* inner = nullptr;
    g_variant_get(locked_reply.get(), "(v)", &inner);
    locked_value.reset(inner);
  }
  if (g_variant_is_of_type(locked_value.get(), G_VARIANT_TYPE_BOOLEAN) &&
      g_variant_get_boolean(locked_value.get())) {
    if (prompt == KeyringPrompt::never) return {KeyringAnswer::locked, "the keyring is locked"};
    auto opened = unlock(exchange, {collection}, why);
    if (!opened) return why;
    if (std::find(opened->begin(), opened->end(), collection) == opened->end())
      return {KeyringAnswer::unavailable, "the keyring stayed locked"};
  }

  const ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()),
                                        "application/octet-stream"));
  GVariant* secret = secret_service_encode_dbus_secret(exchange.service(), value.get());
  if (secret == nullptr) return {KeyringAnswer::unavailable, "the key could not be encoded"};
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(ITEM_LABEL));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        our_attributes());
  const VariantPtr item = call_with_prompt(
      exchange, prompt, collection.c_str(), COLLECTION_IFACE, "CreateItem",
      g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), secret, TRUE), "(oo)",
      "o", why);
  if (!item) return why;
  return {KeyringAnswer::done, {}};
}

}  // namespace kr
