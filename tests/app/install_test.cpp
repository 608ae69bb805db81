// The install of this build, stripped, into a fresh prefix, and scripts/uninstall.sh
// after it: what a user installs, that it runs, and that the uninstall takes away exactly
// that.
#include <elf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;
using test::PATIENCE;

// Runs a command to its end; its exit code.
std::optional<int> run(std::vector<std::string> argv, const fs::path& err) {
  test::ChildProcess child(std::move(argv), {{"PATH", "/usr/bin:/bin"}}, err);
  return child.wait(PATIENCE);
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.insert(e.path().string());
  return out;
}

// The names of an ELF file's sections.
std::set<std::string> section_names(const fs::path& file) {
  const std::string bytes = test::read_text(file);
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const Elf64_Shdr strings = section(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i)
    names.insert(bytes.data() + strings.sh_offset + section(i).sh_name);
  return names;
}

// The menu entry's command as a launcher splits it: its program and arguments.
std::vector<std::string> entry_command(const fs::path& file) {
  std::vector<std::string> out;
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(file.c_str());
  if (entry == nullptr) return out;
  gchar** argv = nullptr;
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(entry)), nullptr, &argv, nullptr))
    out.assign(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  g_object_unref(entry);
  return out;
}

TEST(Install, StrippedIntoAPrefixAndUninstalledExactly) {
  // A prefix with a space: the entry's Exec line must quote the program's path.
  for (const char* name : {"prefix", "my prefix"}) {
    SCOPED_TRACE(name);
    const test::TempDir root;
    const fs::path prefix = root / name;
    // Someone else's file in a folder the install shares.
    const fs::path other = prefix / "share/applications/other.desktop";
    fs::create_directories(other.parent_path());
    test::write_text(other, "[Desktop Entry]\n");

    ASSERT_EQ(run({KR_CMAKE, "--install", KR_BINARY_DIR, "--prefix", prefix.string(), "--strip"},
                  root / "install.err"),
              std::optional<int>(0))
        << test::read_text(root / "install.err");

    const fs::path program = prefix / "bin/kestrova-bridge";
    const fs::path entry = prefix / "share/applications/kestrova-bridge.desktop";
    std::set<std::string> expected = {
        program.string(), entry.string(),
        (prefix / "share/icons/hicolor/scalable/apps/kestrova-bridge.svg").string()};
    for (const char* size : {"16", "24", "32", "48", "64", "128", "256"})
      expected.insert((prefix / "share/icons/hicolor" / (std::string(size) + "x" + size) /
                       "apps/kestrova-bridge.png")
                          .string());
    const fs::path manifest = fs::path(KR_BINARY_DIR) / "install_manifest.txt";
    std::set<std::string> listed;
    {
      std::ifstream in(manifest);
      for (std::string line; std::getline(in, line);) listed.insert(line);
    }
    EXPECT_EQ(listed, expected);
    auto on_disk = files_under(prefix);
    on_disk.erase(other.string());
    EXPECT_EQ(on_disk, expected);

    // Stripped: no symbol table, no debug information.
    const auto sections = section_names(program);
    EXPECT_TRUE(sections.contains(".text"));
    EXPECT_FALSE(sections.contains(".symtab"));
    EXPECT_FALSE(sections.contains(".debug_info"));

    // It runs: without a display it says so and ends with code 0.
    {
      test::ProgramWorld world;
      test::ProgramProcess installed(program.string(), world);
      EXPECT_EQ(installed.wait(PATIENCE), std::optional<int>(0));
      EXPECT_EQ(installed.err(), std::string(CANNOT_START_MESSAGE) + "cannot open the display\n");
    }

    // A launcher finds the installed program from the menu entry, whatever the session's
    // PATH.
    EXPECT_EQ(entry_command(entry), std::vector<std::string>{program.string()});

    // The uninstall removes what the manifest lists and the folders left empty, nothing
    // else; a second run finds nothing to do.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(
          run({KR_SOURCE_DIR "/scripts/uninstall.sh", manifest.string()}, root / "uninstall.err"),
          std::optional<int>(0))
          << test::read_text(root / "uninstall.err");
      EXPECT_EQ(files_under(prefix), std::set<std::string>{other.string()});
      EXPECT_FALSE(fs::exists(prefix / "bin"));
      EXPECT_FALSE(fs::exists(prefix / "share/icons"));
    }
  }
}

}  // namespace
}  // namespace kr
