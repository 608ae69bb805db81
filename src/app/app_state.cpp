/*
 * Registers market sources in the shared state and holds the process-wide state cell. Both
 * register functions go through register_source, which records the market count and trade flag
 * under the source's own id and then adds or replaces the source in the bridge's registry; ui_lang
 * reads the language under the settings lock and maps anything but "en" to "vi".
 */
#include "app/app_state.hpp"

namespace kr {

namespace {

void register_source(AppState& app, SourceHandle source, MarketInfo info) {
  // market_status is released before the registry's lock is taken: never both at once.
  const std::string id(source->id());
  app.market_status.with_lock([&](MarketStatus& status) { status[id] = info; });
  add_or_replace_source(*app.bridge, std::move(source));
}

}  // namespace

void register_mt5_source(AppState& app, SourceHandle source, std::size_t markets,
                         bool trade_allowed) {
  register_source(app, std::move(source), {markets, trade_allowed});
}

void register_exness_source(AppState& app, SourceHandle source, std::size_t markets) {
  register_source(app, std::move(source), {markets, false});
}

std::string ui_lang(AppState& app) {
  const std::string lang = app.config.with_lock([](const Config& c) { return c.lang; });
  return lang == "en" ? "en" : "vi";
}

OnceCell<AppState> APP_STATE{"setup"};

void publish_app_state(AppStateHandle app) { APP_STATE.set(std::move(app)); }

AppStateHandle app_state_handle() { return APP_STATE.get(); }

AppState& app_state() { return *APP_STATE.get(); }

}  // namespace kr
