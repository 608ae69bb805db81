// The program's entry: start-up runs on the main thread and hands it to the GTK shell. The
// chart server's listener starts before the window is built.
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "app/program.hpp"
#include "app/startup.hpp"
#include "platform/open_files.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  kr::quiet_webkit_memory_monitor();  // first: no other thread may read the environment yet
  kr::raise_open_file_limit();
  std::vector<std::string> args(argv, argv + argc);
  kr::DesktopShell& shell = kr::gtk_desktop_shell();
  return kr::run_program(args, kr::process_env(), shell,
                         kr::program_plugins(shell, kr::default_source_factory()));
}
