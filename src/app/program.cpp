#include "app/program.hpp"

#include "app/autostart.hpp"
#include "app/restore.hpp"

namespace kr {

StartupPlugins program_plugins(DesktopShell& shell, SourceFactory sources) {
  auto commands = std::make_shared<Commands>(sources);
  StartupPlugins plugins;
  plugins.repair_autostart = [] { repair_autostart(); };
  plugins.restore_mt5 = [sources](AppState& app, const Config& config) {
    restore_mt5(app, config, sources);
  };
  plugins.restore_exness = [sources](AppState& app, const Config& config) {
    restore_exness(app, config, sources);
  };
  plugins.start_market_loaders = start_market_loaders;
  plugins.handle_invoke = make_command_handler({
      .app = app_state_handle,
      .shell = &shell,
      .commands = std::move(commands),
      .pool = std::make_shared<TaskPool>(CONNECT_WORKERS),
  });
  return plugins;
}

}  // namespace kr
