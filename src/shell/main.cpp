// The program's entry: start-up runs on the main thread and hands it to the shell.
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "app/startup.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kr::run_program(args, kr::process_env(), kr::gtk_desktop_shell(), kr::StartupPlugins{});
}
