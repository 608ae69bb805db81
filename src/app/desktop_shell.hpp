// The desktop shell as the program sees it: what start-up builds it with, and what the
// commands ask of it. The GTK shell (src/shell) implements this; nothing here knows the
// toolkit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_config.hpp"
#include "core/json.hpp"
#include "platform/result.hpp"

namespace kr {

// Called exactly once per call, on the main thread: a value resolves the page's promise,
// an error text rejects it.
using CommandReply = std::function<void(Result<Json>)>;

// The program's command handler: runs on the main thread; may keep `reply` and answer
// later (from the main thread).
using CommandHandler =
    std::function<void(const std::string& command, const Json& args, CommandReply reply)>;

// "en" or "vi" for the tray menu, and the chart page's address with the page token.
// The defaults read the published AppState.
std::string program_ui_lang();
std::string program_chart_address();

// What the shell is built with.
struct ShellLaunch {
  ShellConfig config;
  bool start_hidden = false;
  int instance_listen_fd = -1;  // show requests of later starts arrive here
  CommandHandler handle_invoke;
  std::function<std::string()> ui_lang = program_ui_lang;
  std::function<std::string()> chart_address = program_chart_address;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Builds the window and the tray (this runs the setup hook); an error is the shell's
  // description of it.
  virtual Result<void> build(ShellLaunch launch) = 0;
  // Runs the event loop on the calling thread; does not return.
  virtual void run() = 0;
  // A modal message box (standard error when there is no display).
  virtual void show_message(std::string_view text) = 0;

  // For the commands; main thread only.
  // Opens an address with the desktop's default handler; the result is ignored.
  virtual void open(std::string_view address) = 0;
  // Opens the chart page with the page token, as the tray menu's "chart" item does.
  virtual void open_chart() = 0;
  // Puts a menu in the current language on the tray icon; failures are ignored.
  virtual void rebuild_tray_menu() = 0;
  // Ends the program with exit code 0 while other threads may still run.
  [[noreturn]] virtual void quit() = 0;

  // From any thread: runs `task` on the main thread, soon. A task that throws ends the
  // process (nothing may unwind into the toolkit).
  virtual void post_to_main(std::function<void()> task) = 0;
};

// KR_BRIDGE_CHART_URL when it starts with "http://localhost:" or "http://127.0.0.1:",
// else the chart origin and "/"; then "#bridge=" and the token.
std::string chart_address(const std::optional<std::string>& chart_url_var, std::string_view token);

// Ends the process with exit code 0 at once: output flushed, no static destructors, so
// threads that still run never meet a destroyed object.
[[noreturn]] void quit_process();

}  // namespace kr
