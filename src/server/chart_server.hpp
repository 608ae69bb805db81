// The local chart server: one listener thread on 127.0.0.1, one thread per page.
#pragma once

#include "core/app_state.hpp"

namespace kr {

// The listener thread's body. Returns only after a bind failure, which it stores in
// app->listen_error; otherwise it accepts connections for the life of the process.
void run_chart_server(AppStateHandle app);

}  // namespace kr
