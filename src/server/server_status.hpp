// The part of the program's shared state that the chart server and the market-list
// loaders write into: the market counts, the listener's bind error and the current MT5
// source. The program's own record (app/app_state.hpp) extends it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/market_source.hpp"
#include "core/synchronized.hpp"
#include "server/bridge_state.hpp"

namespace kr {

struct MarketInfo {
  std::size_t markets = 0;
  bool trade_allowed = false;
  friend bool operator==(const MarketInfo&, const MarketInfo&) = default;
};

// Source id to its market count and trade permission.
using MarketStatus = std::map<std::string, MarketInfo, std::less<>>;

// Its locks and their order: see server/chart_server.hpp.
struct ServerStatus {
  std::shared_ptr<BridgeState> bridge;
  Synchronized<MarketStatus> market_status;
  // The chart server's bind failure; absent while it listens.
  Synchronized<std::optional<std::string>> listen_error;
  // The current MT5 source, asked whether its key may trade.
  Synchronized<SourceHandle> mt5_source;
};

using ServerStatusHandle = std::shared_ptr<ServerStatus>;

}  // namespace kr
