#include "core/app_state.hpp"

#include <atomic>

#include "core/fatal.hpp"

namespace kr {

namespace {

void register_source(AppState& app, SourceHandle source, MarketInfo info) {
  // market_status is released before the registry's lock is taken: never both at once.
  const std::string id(source->id());
  app.market_status.with_lock([&](MarketStatus& status) { status[id] = info; });
  add_or_replace_source(*app.bridge, std::move(source));
}

// Written once before any reader thread exists; the atomic flag orders the handle's
// store before every later read.
AppStateHandle g_app_state;
std::atomic<bool> g_published{false};

}  // namespace

void register_mt5_source(AppState& app, SourceHandle source, std::size_t markets,
                         bool trade_allowed) {
  register_source(app, std::move(source), {markets, trade_allowed});
}

void register_exness_source(AppState& app, SourceHandle source, std::size_t markets) {
  register_source(app, std::move(source), {markets, false});
}

void publish_app_state(AppStateHandle app) {
  static std::atomic<bool> claimed{false};
  if (!app || claimed.exchange(true)) fatal("setup");
  g_app_state = std::move(app);
  g_published.store(true, std::memory_order_release);
}

AppStateHandle app_state_handle() {
  if (!g_published.load(std::memory_order_acquire)) fatal("setup");
  return g_app_state;
}

AppState& app_state() {
  if (!g_published.load(std::memory_order_acquire)) fatal("setup");
  return *g_app_state;
}

}  // namespace kr
