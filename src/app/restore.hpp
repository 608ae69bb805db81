// The saved sources coming back at start-up, without any network call: each saved key
// turned back into a source, its worker thread started and the source registered with 0
// markets; then one market-list loader per restored source. A key that no longer opens
// or reads is skipped without a trace, and stays in the settings exactly as stored. Keys
// behind a locked login keyring come back the same way once the person unlocks it.
#pragma once

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/config.hpp"

namespace kr {

// Step 9: the saved MT5 key, when there is one. Also makes it the current MT5 source. The
// source, or nullptr when it was skipped.
SourceHandle restore_mt5(AppState& app, const Config& config, const SourceFactory& sources);

// Step 10: the saved Exness key, when there is one; the source or nullptr.
SourceHandle restore_exness(AppState& app, const Config& config, const SourceFactory& sources);

// Step 12: one detached loader thread per registered source, in registry order.
void start_market_loaders(const AppStateHandle& app);
void start_market_loader(const SourceHandle& source, const AppStateHandle& app);

}  // namespace kr
