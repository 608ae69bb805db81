// The records the whole program shares: `BridgeState` for the chart server and its page
// threads, `AppState` for everything, published once in the process-wide cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/market_source.hpp"
#include "core/once_cell.hpp"
#include "core/page_list.hpp"
#include "core/registry.hpp"
#include "core/synchronized.hpp"
#include "core/config.hpp"

namespace kr {

struct BridgeState {
  std::string token;                       // the page token, copied from Config at start-up
  std::vector<std::string> extra_origins;  // none or one
  PageListHandle pages;
  SourceRegistry sources;
  std::uint16_t port = 0;
};

struct MarketInfo {
  std::size_t markets = 0;
  bool trade_allowed = false;
  friend bool operator==(const MarketInfo&, const MarketInfo&) = default;
};

// Source id to its market count and trade permission.
using MarketStatus = std::map<std::string, MarketInfo, std::less<>>;

// What the market-list loader asks the current MT5 source: may its key trade? nullopt
// when the terminal gives no answer. Kept abstract so the loader needs no MT5 code.
class TradePermission {
 public:
  virtual ~TradePermission() = default;
  virtual std::optional<bool> trade_allowed() = 0;
};

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<BridgeState> bridge;
  Synchronized<Config> config;
  Synchronized<MarketStatus> market_status;
  Synchronized<std::optional<std::string>> listen_error;
  Synchronized<std::shared_ptr<TradePermission>> mt5_source;
};

using AppStateHandle = std::shared_ptr<AppState>;

// Records (count, trade) for "mt5", then adds or replaces the source in the registry.
void register_mt5_source(AppState& app, SourceHandle source, std::size_t markets,
                         bool trade_allowed);
// Records (count, false) for "exness", then adds or replaces the source.
void register_exness_source(AppState& app, SourceHandle source, std::size_t markets);

// The process-wide cell, published once at start-up. Publishing twice, or reading before
// it is published, ends the process with "setup".
extern OnceCell<AppState> APP_STATE;

// Shorthands for APP_STATE.set and APP_STATE.get.
void publish_app_state(AppStateHandle app);
AppState& app_state();
AppStateHandle app_state_handle();

}  // namespace kr
