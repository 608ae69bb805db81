// The shell module's entry, looked up by name when the program loads the module.
#include "shell/gtk_shell.hpp"
#include "shell/shell_module.hpp"

extern "C" __attribute__((visibility("default"))) kr::DesktopShell* kr_desktop_shell() {
  return &kr::gtk_desktop_shell();
}
