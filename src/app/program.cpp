#include "app/program.hpp"

#include "app/autostart.hpp"
#include "app/restore.hpp"
#include "core/task_pool.hpp"
#include "platform/user_key.hpp"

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
  // The keyring asks once, on a thread of its own: the window, the tray and the chart
  // server are up meanwhile, and a dismissed prompt leaves the keys saved for next time.
  plugins.restore_after_unlock = [commands](const AppStateHandle& app) {
    if (!UserKey::of_this_user().waits_for_unlock()) return;
    start_detached_thread("the keyring's unlock", [commands, app] {
      if (UserKey::of_this_user().unlock()) commands->restore_saved(app);
    });
  };
  plugins.handle_invoke = make_command_handler({
      .app = app_state_handle,
      .shell = &shell,
      .commands = std::move(commands),
      .pool = std::make_shared<TaskPool>(CONNECT_WORKERS),
  });
  return plugins;
}

}  // namespace kr
