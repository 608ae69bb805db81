#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace kr {

namespace {

constexpr const char* SCHEMA_NAME = "com.kestrova.Bridge.SafeStorage";
constexpr const char* APP_ATTRIBUTE = "application";
constexpr const char* APP_NAME = "kestrova-bridge";
constexpr const char* ITEM_LABEL = "Kestrova Bridge Safe Storage";

const SecretSchema* schema() {
  static const SecretSchema* const made = secret_schema_new(
      SCHEMA_NAME, SECRET_SCHEMA_NONE, APP_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return made;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// libsecret's calls take no time limit, but every one takes a cancellable: a timer cancels
// it once KEYRING_WAIT has passed, and the call then ends at once (a prompt it waits for is
// dismissed).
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

// What a failed call means: only a bus that cannot be reached or a name nobody owns (and
// none can start) say that the session has no keyring; anything else is a keyring that
// is there but did not serve us.
KeyringRead failure(const GError* error, const Deadline& deadline) {
  if (deadline.passed()) {
    return {KeyringAnswer::unavailable,
            "no answer within " + std::to_string(KEYRING_WAIT.count()) + " s"};
  }
  const bool nobody =
      error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                        error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  return {nobody ? KeyringAnswer::no_service : KeyringAnswer::unavailable, error->message};
}

AttributesPtr our_attributes() {
  AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>(APP_ATTRIBUTE),
                      const_cast<char*>(APP_NAME));
  return attributes;
}

// A service object of our own (not libsecret's shared one) with a session open: a fresh
// one each time, so a keyring that was restarted since the last call is met as it is now.
GObjectPtr<SecretService> open_service(const Deadline& deadline, KeyringRead& why) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!bus) {
    why = deadline.passed() ? failure(error.get(), deadline)
                            : KeyringRead{KeyringAnswer::no_service,
                                          std::string("no session bus: ") + error->message};
    return nullptr;
  }
  raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw));
  error.reset(raw);
  if (!service) why = failure(error.get(), deadline);
  return service;
}

}  // namespace

KeyringRead keyring_read_key(std::span<std::uint8_t, KEYRING_KEY_LEN> key) {
  const Deadline deadline;
  KeyringRead answer{KeyringAnswer::unavailable, {}};
  const auto service = open_service(deadline, answer);
  if (!service) return answer;

  GError* raw = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  ItemListPtr items(secret_service_search_sync(service.get(), schema(), our_attributes().get(),
                                               flags, deadline.cancellable(), &raw));
  const ErrorPtr error(raw);
  if (error) return failure(error.get(), deadline);
  // Locked items are listed too: "absent" means the keyring holds none of ours at all,
  // never that it would not show one.
  if (!items) return {KeyringAnswer::absent, {}};
  bool locked = false;
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      locked = locked || secret_item_get_locked(item);
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (length != KEYRING_KEY_LEN) continue;
    std::memcpy(key.data(), bytes, KEYRING_KEY_LEN);
    return {KeyringAnswer::found, {}};
  }
  if (deadline.passed()) return failure(nullptr, deadline);
  return {KeyringAnswer::unavailable,
          locked ? "the keyring is locked" : "the keyring's item is not a key of 32 bytes"};
}

Result<void> keyring_store_key(std::span<const std::uint8_t, KEYRING_KEY_LEN> key) {
  const Deadline deadline;
  KeyringRead answer{KeyringAnswer::unavailable, {}};
  const auto service = open_service(deadline, answer);
  if (!service) return fail(answer.why);

  const ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                        static_cast<gssize>(key.size()),
                                        "application/octet-stream"));
  GError* raw = nullptr;
  const bool stored = secret_service_store_sync(service.get(), schema(), our_attributes().get(),
                                                SECRET_COLLECTION_DEFAULT, ITEM_LABEL, value.get(),
                                                deadline.cancellable(), &raw) != FALSE;
  const ErrorPtr error(raw);
  if (!stored) return fail(error ? failure(error.get(), deadline).why : "not stored");
  return {};
}

}  // namespace kr
