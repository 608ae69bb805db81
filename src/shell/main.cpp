// The program's entry: start-up runs on the main thread and hands it to the shell. The
// shell's libraries are loaded the first time start-up uses it, after the chart server's
// listener has started.
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "app/program.hpp"
#include "app/startup.hpp"
#include "shell/shell_module.hpp"
#include "shell/shell_module_bytes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  static kr::ModuleShell shell(kr::shell_module_bytes, kr::shell_module_failed);
  return kr::run_program(args, kr::process_env(), shell,
                         kr::program_plugins(shell, kr::default_source_factory()));
}
