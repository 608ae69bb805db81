// The setup window inside the test process: a private X server, session bus and home
// (this process's environment points at them), the program's state for a given configuration, the
// instance lock, and the shell built with the test's command handler. Made once per
// suite; it lives until the process ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/startup.hpp"
#include "platform/instance_lock.hpp"
#include "shell/gtk_shell.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

namespace kr::test {

struct ShellInProcess {
  Xvfb* xvfb = nullptr;     // with a tray, so the close button hides the window
  TempDir* home = nullptr;  // the program's data folder is home/"data"
  SessionBus* bus = nullptr;
};

// `handler` is asked for the command handler once the program's state is published.
// Failures are the test's (gtest assertions); `out` holds what was made until then.
inline void start_shell_in_process(const Config& config,
                                   const std::function<CommandHandler()>& handler,
                                   ShellInProcess& out) {
  out.xvfb = new Xvfb();
  out.home = new TempDir();
  const auto home = out.home->path();
  ::setenv("DISPLAY", out.xvfb->display().c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", no_session_bus(home).c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  out.bus = new SessionBus(home);
  ASSERT_TRUE(out.bus->ok());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", out.bus->address().c_str(), 1);
  std::filesystem::create_directory(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

  StartEnv env;
  env.data_dir = home / "data";
  publish_app_state(build_app_state(env, config));

  static auto lock = InstanceLock::acquire(instance_dir());
  ASSERT_TRUE(lock && *lock);
  ShellLaunch launch;
  launch.config = shell_context();
  launch.instance_listen_fd = (*lock)->listen_fd();
  launch.handle_invoke = handler();
  auto built = build_shell(std::move(launch));
  ASSERT_TRUE(built.has_value()) << built.error();
}

}  // namespace kr::test
