// The market-list loader: after start-up, asks a restored source for its market list
// until it answers, then records the count (and, for MT5, the trade permission).
#pragma once

#include <chrono>
#include <functional>

#include "server/server_status.hpp"

namespace kr {

inline constexpr std::chrono::seconds MARKET_RETRY_INTERVAL{30};

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// A thread body; returns after the first successful list, or when `source` is no
// longer registered. `sleep` waits between attempts: by default the source's own sleep,
// which its stop ends (a test may pass its own).
void load_market_list(SourceHandle source, ServerStatusHandle app, SleepFn sleep = {});

}  // namespace kr
