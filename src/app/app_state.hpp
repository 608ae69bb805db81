// The program's state: one record for the whole process, published once in the
// process-wide cell through which the commands, the tray and the chart opener reach it.
// The chart server and the loaders see only its ServerStatus part.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/market_source.hpp"
#include "core/once_cell.hpp"
#include "core/synchronized.hpp"
#include "server/server_status.hpp"

namespace kr {

// The lock rules are those written at the head of server/chart_server.hpp; `config` is one more
// lock of the same kind: held to change, protect, serialise and save the settings, never across a
// network call and never together with another shared lock.
struct AppState : ServerStatus {
  std::filesystem::path data_dir;
  Synchronized<Config> config;
};

using AppStateHandle = std::shared_ptr<AppState>;

// Records (count, trade) for "mt5", then adds or replaces the source in the registry.
void register_mt5_source(AppState& app, SourceHandle source, std::size_t markets,
                         bool trade_allowed);
// Records (count, false) for "exness", then adds or replaces the source.
void register_exness_source(AppState& app, SourceHandle source, std::size_t markets);

// "en" when the settings' language is exactly "en", else "vi".
std::string ui_lang(AppState& app);

// The process-wide cell, published once at start-up (a second handle is dropped).
// Reading it before it is published ends the process with "setup".
extern OnceCell<AppState> APP_STATE;

// Shorthands for APP_STATE.set and APP_STATE.get.
void publish_app_state(AppStateHandle app);
AppState& app_state();
AppStateHandle app_state_handle();

}  // namespace kr
