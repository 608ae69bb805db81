// What the desktop's handler started by shell_open inherits from the program: the switch
// that keeps WebKit's memory-pressure monitor quiet in our process reaches a browser only
// when the user set it. Each test is a process of its own (the switch is set once, before
// any thread), with a private handler for the scheme "krtest".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/gtk_shell.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;

constexpr const char* SWITCH = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";

// The switch's line in the environment written down, from the line feed before it: built
// by appending, since GCC 12 at -O2 warns (-Warray-bounds) on a sum with operator+ that it
// takes for a short string.
std::string switch_line(std::string_view value_and_after) {
  std::string line = "\n";
  line += SWITCH;
  line += '=';
  line += value_and_after;
  return line;
}

// A desktop with one application, the default handler of "krtest:" addresses, which
// writes the environment it was started with into `env_file` (whole, by a rename).
class PrivateDesktop {
 public:
  PrivateDesktop() {
    const fs::path apps = root_ / "data" / "applications";
    fs::create_directories(apps);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "none");
    const fs::path opener = root_ / "opener.sh";
    test::write_text(opener, "#!/bin/sh\nenv > \"" + env_file().string() + ".tmp\" && mv \"" +
                                 env_file().string() + ".tmp\" \"" + env_file().string() + "\"\n");
    ::chmod(opener.c_str(), 0700);
    test::write_text(apps / "krtest-opener.desktop",
                     "[Desktop Entry]\nType=Application\nName=krtest opener\nExec=" +
                         opener.string() + " %u\nMimeType=x-scheme-handler/krtest;\n");
    test::write_text(root_ / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/krtest=krtest-opener.desktop\n");
    // Before GIO reads any of it.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
  }

  fs::path env_file() const { return root_ / "env.txt"; }

  // The handler's environment, one "NAME=value" a line, once it has run.
  std::string opened_env() const {
    EXPECT_TRUE(test::eventually([&] { return fs::exists(env_file()); }))
        << "the handler never ran";
    return "\n" + test::read_text(env_file());
  }

 private:
  test::TempDir root_;
};

TEST(ShellOpen, TheHandlerDoesNotInheritTheSwitchWeSet) {
  ::unsetenv(SWITCH);  // as a user would start it
  PrivateDesktop desktop;
  quiet_webkit_memory_monitor();
  ASSERT_STREQ(std::getenv(SWITCH), "1");
  shell_open("krtest://chart");
  const std::string env = desktop.opened_env();
  EXPECT_EQ(env.find(switch_line("")), std::string::npos) << env;
  EXPECT_NE(env.find("\nXDG_CONFIG_HOME="), std::string::npos) << env;  // the rest is passed on
}

TEST(ShellOpen, TheUsersOwnSettingIsKeptAndPassedOn) {
  PrivateDesktop desktop;
  ::setenv(SWITCH, "user", 1);
  quiet_webkit_memory_monitor();
  ASSERT_STREQ(std::getenv(SWITCH), "user");
  shell_open("krtest://chart");
  const std::string env = desktop.opened_env();
  EXPECT_NE(env.find(switch_line("user\n")), std::string::npos) << env;
}

}  // namespace
}  // namespace kr
