/*
 * Free functions that forward to the bridge's source registry, for a snapshot or an
 * add-or-replace.
 */
#include "server/bridge_state.hpp"

namespace kr {

std::vector<SourceHandle> snapshot_sources(const BridgeState& bridge) {
  return bridge.sources.snapshot();
}

void add_or_replace_source(BridgeState& bridge, SourceHandle source) {
  bridge.sources.add_or_replace(std::move(source));
}

}  // namespace kr
