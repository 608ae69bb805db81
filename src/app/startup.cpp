#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/thread_stack.hpp"
#include "server/chart_server.hpp"
#include "server/page_list.hpp"
#include "store/config_store.hpp"

namespace kr {

namespace {

// Long enough for a running instance that is still building its window.
constexpr std::chrono::milliseconds SHOW_ANSWER_WAIT{5000};

void unknown_command(const std::string& command, const Json&, const CommandReply& reply) {
  reply(fail("unknown command " + command));
}

}  // namespace

AppStateHandle build_app_state(const StartEnv& start, const Config& config) {
  auto bridge = std::make_shared<BridgeState>();
  bridge->token = config.token;
  bridge->extra_origins = start.extra_origins;
  bridge->pages = make_page_list();
  bridge->port = start.port;

  auto app = std::make_shared<AppState>();
  app->data_dir = start.data_dir;
  app->bridge = std::move(bridge);
  app->config.set(config);
  return app;
}

bool decide_start_hidden(std::span<const std::string> args, const BridgeState& bridge) {
  for (const auto& arg : args) {
    if (arg != "--tray") continue;
    for (const auto& source : snapshot_sources(bridge)) {
      if (source->id() == "mt5" || source->id() == "exness") return true;
    }
    return false;
  }
  return false;
}

int run_program(std::span<const std::string> args, const EnvSource& env, DesktopShell& shell,
                const StartupPlugins& plugins) {
  // 1. Single instance. The lock lives for the rest of the process.
  static std::optional<InstanceLock> instance;
  {
    const auto dir = instance_dir();
    auto lock = InstanceLock::acquire(dir);
    if (!lock || !*lock) {
      if (!send_show_request(dir, SHOW_ANSWER_WAIT)) shell.show_message(ALREADY_RUNNING_MESSAGE);
      return 0;
    }
    instance.emplace(std::move(**lock));
  }

  // 2. Repair of the autostart entry.
  if (plugins.repair_autostart) plugins.repair_autostart();

  // 3-5. Environment.
  const StartEnv start = read_start_env(env);
  if (start.data_dir_in_private_temp) {
    if (auto r = ensure_own_private_dir(start.data_dir.parent_path()); !r)
      fatal("no private data folder: " + r.error());
  }

  // 6-7. Settings; the token is final from here on.
  std::optional<Config> config = load_config(start.data_dir);
  // A folder that cannot hold the settings loses every change and, without a readable
  // file, makes a new page token at each start: said at once, with why.
  if (auto usable = ensure_writable_dir(start.data_dir); !usable) {
    std::fprintf(stderr, "kestrova-bridge: the data folder %s cannot be used: %s\n",
                 start.data_dir.empty() ? "." : start.data_dir.c_str(), usable.error().c_str());
    std::fflush(stderr);
  }

  // 8. Shared records.
  AppStateHandle app = build_app_state(start, *config);

  // 9-10. Saved keys.
  if (plugins.restore_mt5) plugins.restore_mt5(*app, *config);
  if (plugins.restore_exness) plugins.restore_exness(*app, *config);

  // 11. From here on AppState.config is the only copy.
  config.reset();

  // 12. Market lists.
  if (plugins.start_market_loaders) plugins.start_market_loaders(app);

  // 13. Publish.
  publish_app_state(app);

  // 14. The chart server's listener, never joined.
  std::thread(run_chart_server, app).detach();
  if (plugins.restore_after_unlock) plugins.restore_after_unlock(app);

  // 15. Hidden start.
  const bool start_hidden = decide_start_hidden(args, *app->bridge);

  // 16-17. The shell's configuration, built on its own thread with a large stack.
  ShellLaunch launch;
  if (!run_on_thread_with_stack(SHELL_CONFIG_STACK, [&] { launch.config = shell_context(); }))
    fatal("unable to create thread with 8MiB stack");
  launch.start_hidden = start_hidden;
  launch.instance_listen_fd = instance->listen_fd();
  launch.handle_invoke =
      plugins.handle_invoke ? plugins.handle_invoke : CommandHandler(unknown_command);

  // 18. Build the shell (this runs the setup hook).
  if (auto built = shell.build(std::move(launch)); !built) {
    shell.show_message(std::string(CANNOT_START_MESSAGE) + built.error());
    app.reset();
    return 0;
  }

  // 19. The event loop; the process ends inside it.
  shell.run();
  return 0;
}

}  // namespace kr
