// The program's start-up: one fixed sequence from the single-instance check to the
// shell's event loop, with named points where later steps plug in.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/desktop_shell.hpp"
#include "app/environment.hpp"
#include "core/config.hpp"

namespace kr {

inline constexpr std::string_view ALREADY_RUNNING_MESSAGE =
    "Kestrova Bridge đang chạy (biểu tượng ở khay hệ thống).\n"
    "Kestrova Bridge is already running (icon in the system tray).";
inline constexpr std::string_view CANNOT_START_MESSAGE =
    "Kestrova Bridge không mở được / could not start: ";
inline constexpr std::size_t SHELL_CONFIG_STACK = 8 * 1024 * 1024;

// Steps that later components fill in; an empty function is skipped.
struct StartupPlugins {
  std::function<void()> repair_autostart;                           // step 2
  std::function<void(AppState&, const Config&)> restore_mt5;        // step 9
  std::function<void(AppState&, const Config&)> restore_exness;     // step 10
  std::function<void(const AppStateHandle&)> start_market_loaders;  // step 12
  // After step 14: saved keys that a locked login keyring kept from steps 9 and 10,
  // restored once the person unlocks it (never waited for here).
  std::function<void(const AppStateHandle&)> restore_after_unlock;
  CommandHandler handle_invoke;  // the page's commands; none answered without it
};

// Steps 1 to 19. Returns the exit code when the program must not run (another instance,
// or the shell cannot be built); otherwise the shell's loop ends the process.
int run_program(std::span<const std::string> args, const EnvSource& env, DesktopShell& shell,
                const StartupPlugins& plugins);

// Step 8: the shared records from the environment and the loaded settings.
AppStateHandle build_app_state(const StartEnv& start, const Config& config);

// Step 15: "--tray" exactly among the arguments (the program's path first), and a saved
// source ("mt5" or "exness") registered.
bool decide_start_hidden(std::span<const std::string> args, const BridgeState& bridge);

}  // namespace kr
