// The program with a shell whose build fails: start-up's own handling of that failure (the
// message, with the real message box, and exit code 0) seen from outside.
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "app/startup.hpp"
#include "shell/gtk_shell.hpp"

namespace kr {
namespace {

constexpr std::string_view BUILD_ERROR = "the test shell is never built";

class UnbuiltShell final : public DesktopShell {
 public:
  Result<void> build(ShellLaunch) override { return fail(std::string(BUILD_ERROR)); }
  void run() override { real().run(); }
  void show_message(std::string_view text) override { real().show_message(text); }
  void open(std::string_view address) override { real().open(address); }
  void open_chart() override { real().open_chart(); }
  void rebuild_tray_menu() override { real().rebuild_tray_menu(); }
  [[noreturn]] void quit() override { quit_process(); }
  void post_to_main(std::function<void()> task) override { real().post_to_main(std::move(task)); }

 private:
  static DesktopShell& real() { return gtk_desktop_shell(); }
};

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  static kr::UnbuiltShell shell;
  return kr::run_program(args, kr::process_env(), shell, {});
}
