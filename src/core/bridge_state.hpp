// What the chart server and its page threads share: the page token, the allowed extra
// origins, the connected pages, the registered sources and the port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/page_list.hpp"
#include "core/registry.hpp"

namespace kr {

struct BridgeState {
  std::string token;                       // the page token, copied from Config at start-up
  std::vector<std::string> extra_origins;  // none or one
  PageListHandle pages;
  SourceRegistry sources;
  std::uint16_t port = 0;
};

}  // namespace kr
