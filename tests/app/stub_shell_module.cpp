// A small shell module for the loader's tests: its build reports how often it ran, so a
// test sees which copy of the module answers. Built once with the entry and once without.
#include <string>

#include "shell/shell_module.hpp"

namespace {

class StubShell final : public kr::DesktopShell {
 public:
  kr::Result<void> build(kr::ShellLaunch) override {
    return kr::fail("stub build " + std::to_string(++builds_));
  }
  void run() override {}
  void show_message(std::string_view) override {}
  void open(std::string_view) override {}
  void open_chart() override {}
  void rebuild_tray_menu() override {}
  [[noreturn]] void quit() override { __builtin_trap(); }
  void post_to_main(std::function<void()> task) override { task(); }

 private:
  int builds_ = 0;
};

}  // namespace

#ifdef KR_STUB_WITH_ENTRY
extern "C" __attribute__((visibility("default"))) kr::DesktopShell* kr_desktop_shell() {
  static StubShell shell;
  return &shell;
}
#endif
