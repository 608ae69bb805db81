/*
 * Tests the autostart code against a fake system. World builds a temporary tree holding a program,
 * and its AutostartSystem gives the code that tree's executable, data, temporary and configuration
 * folders. The cases cover how the Exec value is quoted and read back, and which folders count as
 * temporary. They cover when switching on copies the program to the install path, and that
 * failures write no entry. They also check the exact-match test of autostart_enabled, the repair
 * of stale entries, and how the real environment and executable path are read.
 */
#include "app/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/exe_path.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::read_text;

// Writes the bytes as given, then sets the mode; the default owner_all gives the owner read, write
// and run rights.
void write_text(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A private world: a temporary folder, a local application-data folder, a configuration
// folder, and the program somewhere in it.
struct World {
  TempDir root;
  fs::path temp = root / "tmp";
  fs::path local = root / "local";
  fs::path config = root / "config";
  fs::path exe = root / "opt/kb/kestrova-bridge";
  // Clearing these makes the running-executable lookup fail or the local application-data folder
  // empty, to drive failure paths.
  bool exe_known = true;
  bool has_local = true;

  // Only the temporary folder and the program exist at first; local and config appear only if the
  // code under test creates them.
  World() {
    fs::create_directories(temp);
    write_text(exe, "#!/bin/sh\necho program\n",
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec);
  }
  // The lambdas capture `this` and read members on each call, so later changes to exe or the flags
  // are seen; the World must outlive what this returns.
  AutostartSystem sys() {
    return {
        .running_executable = [this]() -> Result<fs::path> {
          // A failed lookup, as when the program's own path cannot be found.
          if (!exe_known) return fail("no exe");
          return exe;
        },
        .local_app_data = [this] { return has_local ? local : fs::path(); },
        .temp_folder = [this] { return temp; },
        .config_home = [this] { return config; },
    };
  }
  // Where the code under test is expected to put the desktop entry and the installed copy, under
  // the fake config and local folders.
  fs::path entry() const { return config / "autostart/kestrova-bridge.desktop"; }
  fs::path installed() const { return local / "Programs/Kestrova Bridge/kestrova-bridge"; }
  void write_entry(const std::string& exec_line) {
    write_text(entry(),
               "[Desktop Entry]\nType=Application\nName=Kestrova Bridge\nExec=" + exec_line + "\n");
  }
  // Puts the program at `where` (relative to the root), as the running executable.
  void move_exe(const std::string& where) {
    const fs::path to = root / where;
    fs::create_directories(to.parent_path());
    // A rename keeps the file's contents and mode, so the moved program still runs.
    fs::rename(exe, to);
    exe = to;
  }
};

// Each path goes in double quotes followed by --tray. A quote, backtick, dollar sign or backslash
// gets a backslash, a percent sign is kept as it is, and invalid UTF-8 becomes U+FFFD.
TEST(RunValue, QuotingAndItsReading) {
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/opt/kb/kestrova-bridge", R"("/opt/kb/kestrova-bridge" --tray)"},
      {"/home/a b/kb", R"("/home/a b/kb" --tray)"},
      {R"(/x/q"uote)", R"("/x/q\"uote" --tray)"},
      {"/x/`tick`/$HOME/b\\s", R"("/x/\`tick\`/\$HOME/b\\s" --tray)"},
      {"/x/100%/f", R"("/x/100%/f" --tray)"},           // "%%" only in the entry's Exec line
      {"/x/\xff/kb", "\"/x/\xef\xbf\xbd/kb\" --tray"},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run_value_text(c.path), c.text);
    // The U+FFFD case cannot round-trip: reading back gives the replacement character, not the
    // original byte.
    if (c.path.find('\xff') == std::string::npos) {
      EXPECT_EQ(run_value_program(c.text), c.path);
    }
  }
  // The program path of values the repair meets.
  const std::pair<std::string, std::string> programs[] = {
      {R"("/a b/c" --tray)", "/a b/c"},
      {R"("/a b/c)", "/a b/c"},  // no closing quote: to the end
      {R"("")", ""},
      {"/opt/Program Files/kb --tray", "/opt/Program"},
      {"/opt/kb\xe2\x80\x83--tray", "/opt/kb"},  // an em space is white space too
      {"/opt/kb", "/opt/kb"},
      {"", ""},
  };
  // A quoted value runs to its closing quote or the end; an unquoted one stops at the first white
  // space, so "/opt/Program Files/kb --tray" gives /opt/Program.
  for (const auto& [value, program] : programs)
    EXPECT_EQ(run_value_program(value), program) << value;
}

// Exec is read only from the [Desktop Entry] group, with key-file escapes and %% undone. Values of
// 1,024 characters or more are refused, counted in UTF-8 characters rather than bytes.
TEST(RunValue, ReadFromTheEntry) {
  World w;
  EXPECT_EQ(read_run_value(w.sys()), std::nullopt);  // no entry
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> value;
  };
  // 1 quote + 1,014 a's + 8 characters of `" --tray` = 1,023; v1024 has one more a, one past the
  // limit.
  const std::string v1023 = "\"" + std::string(1014, 'a') + "\" --tray";
  const std::string v1024 = "\"" + std::string(1015, 'a') + "\" --tray";
  ASSERT_EQ(v1023.size(), 1023u);
  // This is the decoded value; the last case writes its % as %%, which makes 1,024 characters in
  // the file, and still accepts it, so the limit applies after unescaping.
  const std::string percent1023 = "\"" + std::string(1013, 'a') + "%\" --tray";
  ASSERT_EQ(percent1023.size(), 1023u);
  // In bytes this is 1 + 1,004 + 6 + 8 + 8 = 1,027, but in characters it is 1,023, so its
  // acceptance shows the count is in characters.
  const std::string vi1023 = "\"" + std::string(1004, 'a') + "\xe1\xba\xa1\xe1\xba\xa1\" --tray" +
                             std::string(8, 'b');  // two 3-byte characters count as two
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nExec=\"/a/b\" --tray\n", "\"/a/b\" --tray"},
      {"crlf and spaces", "[Desktop Entry]\r\nExec = \"/a/b\" --tray\r\n", "\"/a/b\" --tray"},
      {"key-file escapes", "[Desktop Entry]\nExec=\"/a\\\\\\\\b\\n\" --tray\n",
       "\"/a\\\\b\n\" --tray"},
      {"no Exec", "[Desktop Entry]\nType=Application\n", std::nullopt},
      {"Exec of another group", "[Desktop Action x]\nExec=/a\n[Desktop Entry]\nName=K\n",
       std::nullopt},
      {"ExecX is another key", "[Desktop Entry]\nExecX=/a\n", std::nullopt},
      {"1,023 characters", "[Desktop Entry]\nExec=" + v1023 + "\n", v1023},
      {"1,024 characters", "[Desktop Entry]\nExec=" + v1024 + "\n", std::nullopt},
      {"characters, not bytes", "[Desktop Entry]\nExec=" + vi1023 + "\n", vi1023},
      {"empty", "[Desktop Entry]\nExec=\n", ""},
      {"%% is read as %", "[Desktop Entry]\nExec=\"/a/100%%/b\" --tray\n", "\"/a/100%/b\" --tray"},
      {"a lone % stays", "[Desktop Entry]\nExec=/a/kb %U\n", "/a/kb %U"},
      {"1,023 characters, one of them %",
       "[Desktop Entry]\nExec=" + std::string(percent1023).insert(1014, "%") + "\n", percent1023},
  };
  // One World serves every case: each write replaces the whole entry, so a case depends only on
  // its own file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(w.entry(), c.file);
    EXPECT_EQ(read_run_value(w.sys()), c.value);
  }
}

// A path is temporary when it is the temporary folder or inside it, compared component by
// component and case-sensitively. It is also temporary when a folder on it (not the file name) is
// named as in the .zip and .ZIP_files rows, whatever the temporary folder is.
TEST(TemporaryLocation, Table) {
  struct Case {
    const char* exe;
    const char* temp;
    bool temporary;
  };
  const Case cases[] = {
      {"/tmp/kb", "/tmp", true},
      {"/tmp/a/b/kb", "/tmp/", true},
      {"/tmp//", "/tmp", true},  // the folder itself
      {"/tmpfoo/kb", "/tmp", false},
      {"/tmp", "/tmp", true},
      {"/TMP/kb", "/tmp", false},                                   // names are case-sensitive
      {"/tmp/.mount_kbAbC/usr/bin/kestrova-bridge", "/tmp", true},  // an AppImage
      {"/home/u/Downloads/kb.zip/kb", "/tmp", true},
      {"/home/u/x/kb.ZIP_files/sub/kb", "/tmp", true},
      {"/home/u/Downloads/kb.zip", "/tmp", false},  // only folders are looked at
      {"kb.zip", "/tmp", false},
      {"/opt/kb/kestrova-bridge", "/tmp", false},
      {"/opt/kb/kestrova-bridge", "", false},
      {"/x.zip/kb", "", true},
      {"/var/tmp/kb", "/tmp", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_temporary_location(c.exe, c.temp), c.temporary) << c.exe << " in " << c.temp;
  // Trailing slashes are dropped, so the root becomes an empty path; letter case is kept.
  EXPECT_EQ(normalize_path("/a/b///"), "/a/b");
  EXPECT_EQ(normalize_path("/"), "");
  EXPECT_EQ(normalize_path("/A/b"), "/A/b");
}

// An ordinary folder autostarts the program where it is; a temporary one needs the install path,
// and without one there is no target.
TEST(AutostartTarget, Table) {
  const fs::path install = "/home/u/.local/share/Programs/Kestrova Bridge/kestrova-bridge";
  EXPECT_EQ(autostart_target("/opt/kb", "/tmp", install), fs::path("/opt/kb"));
  EXPECT_EQ(autostart_target("/tmp/kb", "/tmp", install), install);
  EXPECT_EQ(autostart_target("/tmp/kb", "/tmp", std::nullopt), std::nullopt);
  EXPECT_EQ(autostart_target("/opt/kb", "/tmp", std::nullopt), fs::path("/opt/kb"));
}

TEST(SetAutostart, FromAnOrdinaryFolderNamesTheProgramWhereItIs) {
  World w;
  EXPECT_FALSE(autostart_enabled(w.sys()));
  // set_autostart returns whether autostart ends up on, so switching off answers false.
  EXPECT_TRUE(set_autostart(true, w.sys()));
  EXPECT_TRUE(autostart_enabled(w.sys()));
  const std::string entry = read_text(w.entry());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Kestrova Bridge\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=kestrova-bridge\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"" + w.exe.string() + "\" --tray\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(w.installed()));  // nothing copied
  EXPECT_FALSE(fs::exists(w.entry().string() + ".tmp"));

  // Switching off deletes the entry; switching off again is no error.
  EXPECT_FALSE(set_autostart(false, w.sys()));
  EXPECT_FALSE(fs::exists(w.entry()));
  EXPECT_FALSE(set_autostart(false, w.sys()));
}

// A desktop entry's Exec line writes a literal '%' as "%%"; the Run value read back has
// the path as it is.
TEST(SetAutostart, APercentSignInThePath) {
  World w;
  w.move_exe("opt/100%/kestrova-bridge");
  EXPECT_TRUE(set_autostart(true, w.sys()));
  const std::string entry = read_text(w.entry());
  EXPECT_NE(
      entry.find("\nExec=\"" + (w.root / "opt/100%%/kestrova-bridge").string() + "\" --tray\n"),
      std::string::npos)
      << entry;
  // The read-back equals run_value_text of the real path, so autostart_enabled still matches it
  // exactly.
  EXPECT_EQ(read_run_value(w.sys()), "\"" + w.exe.string() + "\" --tray");
  EXPECT_TRUE(autostart_enabled(w.sys()));
  repair_autostart(w.sys());  // names this existing program: left alone
  EXPECT_EQ(read_text(w.entry()), entry);
}

// All three places count as temporary (under tmp, inside a .zip folder, an AppImage mount), so
// switching on must overwrite the read-only older copy with the program's bytes and mode.
TEST(SetAutostart, FromATemporaryPlaceCopiesTheProgramKeepingTheRunBit) {
  for (const std::string where : {"tmp/kb-run/kestrova-bridge", "dl/kb.zip/inner/kestrova-bridge",
                                  "tmp/.mount_kbX/usr/bin/kestrova-bridge"}) {
    SCOPED_TRACE(where);
    World w;
    w.move_exe(where);
    // Different contents and no run bit, so the checks below prove the older copy was overwritten,
    // mode included.
    write_text(w.installed(), "an older copy", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(set_autostart(true, w.sys()));
    EXPECT_EQ(read_text(w.installed()), read_text(w.exe));
    const auto perms = fs::status(w.installed()).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::status(w.exe).permissions() & fs::perms::all);
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_run_value(w.sys()), run_value_text(w.installed()));
    EXPECT_FALSE(fs::exists(w.installed().string() + ".tmp"));
    EXPECT_TRUE(autostart_enabled(w.sys()));
    // The copy really runs.
    EXPECT_EQ(std::system(("'" + w.installed().string() + "' >/dev/null").c_str()), 0);
  }
}

TEST(SetAutostart, TheInstalledCopyItselfIsNotCopiedAgain) {
  World w;
  // The local application-data folder lies in the temporary folder: the running program
  // is the install path itself.
  w.local = w.temp / "local";
  w.move_exe("tmp/local/Programs/Kestrova Bridge/kestrova-bridge");
  struct stat before {};
  ASSERT_EQ(::stat(w.exe.c_str(), &before), 0);
  EXPECT_TRUE(set_autostart(true, w.sys()));
  struct stat after {};
  ASSERT_EQ(::stat(w.exe.c_str(), &after), 0);
  // A copy renamed over the file would get a new inode number, so an equal one rules that out.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_EQ(read_run_value(w.sys()), run_value_text(w.exe));
}

// Each block has a fresh World, so one failure path cannot leave files for the next.
TEST(SetAutostart, FailuresWriteNothing) {
  {
    SCOPED_TRACE("the running program is unknown");
    World w;
    w.exe_known = false;
    EXPECT_FALSE(set_autostart(true, w.sys()));
    EXPECT_FALSE(autostart_enabled(w.sys()));
    EXPECT_FALSE(fs::exists(w.entry()));
  }
  {
    SCOPED_TRACE("a temporary place and no local application-data folder");
    World w;
    w.move_exe("tmp/kestrova-bridge");
    w.has_local = false;
    EXPECT_FALSE(set_autostart(true, w.sys()));
    EXPECT_FALSE(fs::exists(w.entry()));
    // Not even the configuration folder is created when no target can be found.
    EXPECT_FALSE(fs::exists(w.config));
  }
  {
    SCOPED_TRACE("the copy fails and there is no older copy");
    World w;
    w.move_exe("tmp/kestrova-bridge");
    // A folder standing at the install path makes the copy fail.
    fs::create_directories(w.installed());  // a folder where the copy should go
    EXPECT_FALSE(set_autostart(true, w.sys()));
    EXPECT_FALSE(fs::exists(w.entry()));
    EXPECT_FALSE(fs::exists(w.installed().string() + ".tmp"));
  }
  {
    SCOPED_TRACE("the copy fails but an older copy is there: it is named");
    World w;
    // Only the recorded path changes: the source cannot be read, yet it still lies in the
    // temporary folder, so a copy is attempted.
    w.exe = w.temp / "gone/kestrova-bridge";  // cannot be read
    write_text(w.installed(), "older");
    // The older copy remains a usable target, so switching on succeeds and names it unchanged.
    EXPECT_TRUE(set_autostart(true, w.sys()));
    EXPECT_EQ(read_text(w.installed()), "older");
    EXPECT_EQ(read_run_value(w.sys()), run_value_text(w.installed()));
  }
}

// The whole Exec value is compared with run_value_text of the running program. Any difference in
// quoting, switches, spacing, trailing slash or letter case counts as off.
TEST(AutostartEnabled, OnlyTheExactTextForThisProgram) {
  World w;
  const std::string exact = run_value_text(w.exe);
  const struct {
    std::string exec;
    bool enabled;
  } cases[] = {
      {exact, true},
      {w.exe.string() + " --tray", false},            // no quotes
      {"\"" + w.exe.string() + "\"", false},          // no switch
      {"\"" + w.exe.string() + "\"  --tray", false},  // two spaces
      {"\"" + w.exe.string() + "/\" --tray", false},  // not normalised
      {"\"/opt/KB/kestrova-bridge\" --tray", false},  // another letter case
      {"\"/somewhere/else\" --tray", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    w.write_entry(c.exec);
    EXPECT_EQ(autostart_enabled(w.sys()), c.enabled);
    // Switching on always leaves the exact form.
    EXPECT_TRUE(set_autostart(true, w.sys()));
    EXPECT_EQ(read_run_value(w.sys()), exact);
  }
}

// An existing file outside the temporary folder is kept, quoted or not. An empty program, a
// missing file, a folder, or a file in the temporary folder is rewritten to name the running
// program.
TEST(RepairAutostart, RewritesOnlyAStaleEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> exec;  // nullopt: no entry
    bool rewritten;
  };
  World probe;
  const std::string other = (probe.root / "other/kestrova-bridge").string();
  const Case cases[] = {
      {"no entry", std::nullopt, false},
      {"an existing file outside the temporary folder", "\"@OTHER@\" --tray", false},
      {"the same, unquoted", "@OTHER@ --tray", false},
      {"a file that is gone", "\"@ROOT@/gone/kb\" --tray", true},
      {"two quotes only", "\"\"", true},
      {"white space only", "  \t ", true},
      {"an unquoted path with a space", "@ROOT@/Program Files/kb --tray", true},
      {"a folder", "\"@ROOT@/other\" --tray", true},
      {"a file in the temporary folder", "\"@ROOT@/tmp/old-kb\" --tray", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string other_exe = (w.root / "other/kestrova-bridge").string();
    write_text(other_exe, "another copy");
    write_text(w.root / "tmp/old-kb", "old");
    // Exists so that the unquoted case is rewritten only because its program is cut at the space,
    // at .../Program.
    write_text(w.root / "Program Files/kb", "unused");
    std::string exec;
    if (c.exec) {
      exec = *c.exec;
      // The marks take this World's paths, since each World has its own temporary root.
      for (auto [mark, value] : {std::pair<std::string, std::string>{"@OTHER@", other_exe},
                                 {"@ROOT@", w.root.path().string()}}) {
        for (auto at = exec.find(mark); at != std::string::npos; at = exec.find(mark))
          exec.replace(at, mark.size(), value);
      }
      w.write_entry(exec);
    }
    // Kept to show that an entry left alone is byte for byte unchanged.
    const std::string before = c.exec ? read_text(w.entry()) : "";
    repair_autostart(w.sys());
    if (!c.exec) {
      EXPECT_FALSE(fs::exists(w.entry()));
    } else if (c.rewritten) {
      // A rewritten entry names the running program in the exact form.
      EXPECT_EQ(read_run_value(w.sys()), run_value_text(w.exe));
    } else {
      EXPECT_EQ(read_text(w.entry()), before);
    }
  }
}

// The temporary folder comes from TMPDIR, or /tmp when it is unset, and the entry from
// XDG_CONFIG_HOME. The install folder comes from LOCALAPPDATA, then XDG_DATA_HOME, then
// HOME/.local/share.
TEST(AutostartSystem, TheProcessEnvironment) {
  TempDir root;
  // The fake environment of this test process (each test runs in a process of its own).
  ::setenv("TMPDIR", (root / "t").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "c").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "l").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "d").c_str(), 1);
  // The environment is read on each call, not when sys is made: later setenv calls change what the
  // same sys returns.
  const auto sys = process_autostart_system();
  EXPECT_EQ(sys.temp_folder(), root / "t");
  EXPECT_EQ(autostart_entry_path(sys), root / "c/autostart/kestrova-bridge.desktop");
  EXPECT_EQ(install_path(sys), root / "l/Programs/Kestrova Bridge/kestrova-bridge");
  // Taken as the system stores it, also when it is not valid UTF-8.
  ::setenv("LOCALAPPDATA", (root / "l\xff").c_str(), 1);
  EXPECT_EQ(install_path(sys), root / "l\xff/Programs/Kestrova Bridge/kestrova-bridge");
  ::setenv("LOCALAPPDATA", "", 1);  // empty counts as not set
  EXPECT_EQ(install_path(sys), root / "d/Programs/Kestrova Bridge/kestrova-bridge");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", (root / "h").c_str(), 1);
  EXPECT_EQ(install_path(sys), root / "h/.local/share/Programs/Kestrova Bridge/kestrova-bridge");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(sys.temp_folder(), fs::path("/tmp"));
  const auto exe = sys.running_executable();
  ASSERT_TRUE(exe.has_value());
  // Compared by file identity, since the two paths differ as text.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

// The program's file replaced while it runs (an update written beside it and renamed over
// it) or deleted: it has no path any more, so nothing names a file that is gone.
TEST(RunningExecutable, AFileReplacedOrDeletedWhileItRunsHasNoPath) {
  // Each case runs a copy of sleep for 600 seconds, so the process outlives the checks.
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    TempDir dir;
    const fs::path exe = dir / "kestrova-bridge";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    test::ChildProcess running({exe.string(), "600"}, {}, dir / "err.txt");
    const fs::path link = "/proc/" + std::to_string(running.pid()) + "/exe";
    // Waits until the child has executed the copy; until then the link does not yet name it.
    ASSERT_TRUE(test::eventually([&] {
      const auto path = executable_path(link);
      return path && *path == exe;
    }));
    if (replaced) {
      write_text(dir / "kestrova-bridge.new", "#!/bin/sh\n");
      fs::rename(dir / "kestrova-bridge.new", exe);
    } else {
      fs::remove(exe);
    }
    const auto path = executable_path(link);
    EXPECT_FALSE(path.has_value()) << path->string();
  }
  // The test process's own file is untouched, so its lookup still succeeds.
  EXPECT_TRUE(running_executable().has_value());
}

}  // namespace
}  // namespace kr
