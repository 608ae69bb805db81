// The part of the program's shared state that the chart server and the market-list
// loaders write into: the market counts, the listener's bind error and the current MT5
// source. The program's own record (app/app_state.hpp) extends it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/bridge_state.hpp"
#include "core/market_source.hpp"
#include "core/synchronized.hpp"

namespace kr {

struct MarketInfo {
  std::size_t markets = 0;
  bool trade_allowed = false;
  friend bool operator==(const MarketInfo&, const MarketInfo&) = default;
};

// Source id to its market count and trade permission.
using MarketStatus = std::map<std::string, MarketInfo, std::less<>>;

// Lock rules of the shared records (here and in AppState):
// - Each lock below is held only to read or replace its value, and never together with
//   another one of them or with the registry's lock: take, use, release, then the next.
// - One exception: the market-list loader holds `mt5_source` for a whole trade-permission
//   question to the terminal (a network call), so `mt5_source` always comes before the
//   MT5 client's session lock; nothing takes them the other way round. connect_mt5 and
//   remove of "mt5" wait for it meanwhile.
// - The registry's write lock is held while sources' id() and stop() are called (both
//   return at once) and never across any other source operation (core/registry.hpp).
// - Inside a source, the MCP session lock covers a whole tool call and the Exness
//   request-spacing lock a whole REST exchange; neither is held by anything outside the
//   source.
struct ServerState {
  std::shared_ptr<BridgeState> bridge;
  Synchronized<MarketStatus> market_status;
  // The chart server's bind failure; absent while it listens.
  Synchronized<std::optional<std::string>> listen_error;
  // The current MT5 source, asked whether its key may trade.
  Synchronized<SourceHandle> mt5_source;
};

using ServerStateHandle = std::shared_ptr<ServerState>;

}  // namespace kr
