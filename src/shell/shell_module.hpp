// The desktop shell as a module: the GTK, WebKitGTK and tray libraries are loaded only when
// the shell is first used, so the program's start-up (and its chart server) does not wait
// for the dynamic loader to map and relocate them. The module's bytes are part of the
// executable; the program stays one file.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop_shell.hpp"
#include "platform/result.hpp"

// The module's one entry: the shell for the whole process. Its symbols for the program's
// own functions are the executable's.
#define KR_SHELL_MODULE_ENTRY "kr_desktop_shell"
extern "C" {
using KrShellModuleEntry = kr::DesktopShell* (*)();
}

namespace kr {

// Loads a shared object held in memory (through an anonymous in-memory file) and returns
// the shell its entry gives; the error says which step failed and why.
Result<DesktopShell*> load_shell_module(std::span<const unsigned char> bytes);

// A shell that loads the real one the first time it is used. `bytes` gives the module's
// bytes; `on_failure` reports a module that cannot be loaded (with the message that was to
// be shown, if any) and must end the process.
class ModuleShell final : public DesktopShell {
 public:
  using Bytes = std::function<std::span<const unsigned char>()>;
  using Failure = void (*)(std::string_view reason, std::string_view message);
  ModuleShell(Bytes bytes, Failure on_failure)
      : bytes_(std::move(bytes)), on_failure_(on_failure) {}

  Result<void> build(ShellLaunch launch) override { return shell().build(std::move(launch)); }
  void run() override { shell().run(); }
  void show_message(std::string_view text) override { shell(text).show_message(text); }
  void open(std::string_view address) override { shell().open(address); }
  void open_chart() override { shell().open_chart(); }
  void rebuild_tray_menu() override { shell().rebuild_tray_menu(); }
  [[noreturn]] void quit() override {
    shell().quit();
    std::abort();  // the shell's quit does not return
  }
  void post_to_main(std::function<void()> task) override { shell().post_to_main(std::move(task)); }

 private:
  DesktopShell& shell(std::string_view message = {});

  Bytes bytes_;
  Failure on_failure_;
  std::once_flag once_;
  DesktopShell* real_ = nullptr;
};

// Standard error: `message` (when there is one) and why the shell is missing; exit code 1.
[[noreturn]] void shell_module_failed(std::string_view reason, std::string_view message);

}  // namespace kr
