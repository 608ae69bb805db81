// Stands in for the chart server until its sources are part of the build: the listener
// thread starts and ends at once, and nothing listens.
#include "server/chart_server.hpp"

namespace kr {

void run_chart_server(AppStateHandle) {}

}  // namespace kr
