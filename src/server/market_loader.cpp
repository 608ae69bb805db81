#include "server/market_loader.hpp"

#include <algorithm>

namespace kr {

void load_market_list(SourceHandle source, ServerStatusHandle app, SleepFn sleep) {
  // The source's own sleep: a stop (the source replaced or removed) ends it at once, and
  // the look at the registry below then ends the loader.
  if (!sleep) sleep = [&source](std::chrono::milliseconds d) { source->sleep_unless_stopped(d); };
  for (;;) {
    // The same object, not merely the same id: a replaced source has its own loader
    // or none.
    const auto registered = snapshot_sources(*app->bridge);
    if (std::ranges::find(registered, source) == registered.end()) return;
    auto list = source->symbols();
    if (!list) {
      sleep(std::chrono::duration_cast<std::chrono::milliseconds>(MARKET_RETRY_INTERVAL));
      continue;
    }
    const std::size_t count = list->size();
    list = {};
    bool trade = false;
    const std::string id(source->id());
    if (id == "mt5") {
      // Held for the whole question: connect and remove wait for it meanwhile.
      app->mt5_source.with_lock([&](SourceHandle& current) {
        if (current) trade = current->mt5_trade_allowed() == std::optional<bool>(true);
      });
    }
    app->market_status.with_lock([&](MarketStatus& status) { status[id] = {count, trade}; });
    return;
  }
}

}  // namespace kr
