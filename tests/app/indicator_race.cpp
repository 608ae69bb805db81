// Preloaded into the program, makes the indicator library lose its start-up race: the
// session bus that the first indicator asks for reaches it only after it has been told
// that the tray's watcher is on the bus. Later indicators are left alone.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

bool called_by_indicator(void* at) {
  Dl_info info{};
  return dladdr(at, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The first indicator's bus, held until its watcher's name has been reported.
struct HeldBus {
  GAsyncReadyCallback done = nullptr;
  gpointer data = nullptr;
  GAsyncResult* result = nullptr;
  bool taken = false;       // the first indicator asked for its bus
  bool watched = false;     // the first indicator's watch on its watcher's name was made
  bool name_known = false;  // and its watcher's name was reported
} g_held;

void deliver_held_bus() {
  g_held.name_known = true;
  if (g_held.result == nullptr) return;
  GAsyncResult* result = g_held.result;
  g_held.result = nullptr;
  g_held.done(nullptr, result, g_held.data);
  g_object_unref(result);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  g_held.result = G_ASYNC_RESULT(g_object_ref(result));
  if (g_held.name_known) deliver_held_bus();
}

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify free_data;
};

void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer p) {
  auto* watch = static_cast<Watch*>(p);
  if (watch->appeared != nullptr) watch->appeared(bus, name, owner, watch->data);
  deliver_held_bus();
}

void on_vanished(GDBusConnection* bus, const gchar* name, gpointer p) {
  auto* watch = static_cast<Watch*>(p);
  if (watch->vanished != nullptr) watch->vanished(bus, name, watch->data);
  deliver_held_bus();
}

void free_watch(gpointer p) {
  auto* watch = static_cast<Watch*>(p);
  if (watch->free_data != nullptr) watch->free_data(watch->data);
  delete watch;
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancel, GAsyncReadyCallback done,
                          gpointer data) {
  static const auto next = real<decltype(&g_bus_get)>("g_bus_get");
  if (g_held.taken || !called_by_indicator(__builtin_return_address(0))) {
    next(type, cancel, done, data);
    return;
  }
  g_held.taken = true;
  g_held.done = done;
  g_held.data = data;
  next(type, cancel, on_bus, nullptr);
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared,
                                  GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify free_data) {
  static const auto next = real<decltype(&g_bus_watch_name)>("g_bus_watch_name");
  if (g_held.watched || !called_by_indicator(__builtin_return_address(0)))
    return next(type, name, flags, appeared, vanished, data, free_data);
  g_held.watched = true;
  return next(type, name, flags, on_appeared, on_vanished,
              new Watch{appeared, vanished, data, free_data}, free_watch);
}
