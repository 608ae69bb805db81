// What the chart server and its page threads share: the page token, the allowed extra
// origins, the connected pages, the registered sources and the port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/registry.hpp"
#include "server/page_list.hpp"

namespace kr {

struct BridgeState {
  std::string token;                       // the page token, copied from Config at start-up
  std::vector<std::string> extra_origins;  // none or one
  PageListHandle pages;
  SourceRegistry sources;
  std::uint16_t port = 0;
};

// The registry's handles in order, and a source added or put in the place of the one with
// its id.
std::vector<SourceHandle> snapshot_sources(const BridgeState& bridge);
void add_or_replace_source(BridgeState& bridge, SourceHandle source);

}  // namespace kr
