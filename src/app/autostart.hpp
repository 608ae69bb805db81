// Start at login: the XDG autostart entry whose Exec line is the program's Run value (the
// quoted executable path and "--tray"), the copy out of a temporary place to the install
// path, and the repair that start-up runs. The entry file is the only state: every
// operation reads what it needs afresh. All callers run on the main thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kr {

inline constexpr std::string_view AUTOSTART_FOLDER = "autostart";
inline constexpr std::string_view AUTOSTART_FILE = "kestrova-bridge.desktop";
inline constexpr std::string_view AUTOSTART_TEMP_FILE = "kestrova-bridge.desktop.tmp";
inline constexpr std::string_view RUN_SWITCH = "--tray";
inline constexpr std::size_t RUN_VALUE_MAX_CHARS = 1023;
inline constexpr std::string_view INSTALL_FOLDER_1 = "Programs";
inline constexpr std::string_view INSTALL_FOLDER_2 = "Kestrova Bridge";
inline constexpr std::string_view INSTALL_FILE = "kestrova-bridge";
inline constexpr std::string_view ARCHIVE_MARKER = ".zip";

// What the operations look at. The defaults are the process's own: /proc/self/exe, the
// local application-data folder, $TMPDIR (or /tmp) and $XDG_CONFIG_HOME (or ~/.config).
// An empty local application-data folder means there is none.
struct AutostartSystem {
  std::function<Result<std::filesystem::path>()> running_executable;
  std::function<std::filesystem::path()> local_app_data;
  std::function<std::filesystem::path()> temp_folder;
  std::function<std::filesystem::path()> config_home;
};
AutostartSystem process_autostart_system();

// The autostart entry's file.
std::filesystem::path autostart_entry_path(const AutostartSystem& sys);

// The Run value text for `target`: a double quote, the path (with the desktop-entry
// escapes for '"', '`', '$' and '\'; bytes that are not UTF-8 as U+FFFD), a double quote,
// one space, "--tray".
std::string run_value_text(const std::filesystem::path& target);

// The whole entry file for a Run value; its Exec line writes each '%' as "%%".
std::string autostart_entry_text(std::string_view run_value);

// The Exec value of the entry, unescaped ("%%" read as '%'); none when there is no entry,
// no Exec line in it, or a value of more than 1,023 characters.
std::optional<std::string> read_run_value(const AutostartSystem& sys = process_autostart_system());

// <local application-data>/Programs/Kestrova Bridge/kestrova-bridge; none without a local
// application-data folder.
std::optional<std::filesystem::path> install_path(
    const AutostartSystem& sys = process_autostart_system());

// For comparisons only: the path as UTF-8 (bad bytes as U+FFFD), every trailing "/"
// removed. Case is kept: file names are case-sensitive here.
std::string normalize_path(const std::filesystem::path& path);

// Under (or equal to) the temporary folder, or in a folder whose name holds ".zip" (any
// letter case) at any depth.
bool is_temporary_location(const std::filesystem::path& exe, const std::filesystem::path& temp);

// The executable the entry must name: the install path when `exe` is in a temporary place
// (none without one), else `exe`.
std::optional<std::filesystem::path> autostart_target(
    const std::filesystem::path& exe, const std::filesystem::path& temp,
    const std::optional<std::filesystem::path>& install);

// The program path a Run value names: the quoted text (escapes undone) or, without a
// leading quote, the text up to the first white space.
std::string run_value_program(std::string_view value);

bool autostart_enabled(const AutostartSystem& sys = process_autostart_system());

// Writes or deletes the entry (copying the program out of a temporary place first) and
// gives autostart_enabled afterwards.
bool set_autostart(bool on, const AutostartSystem& sys = process_autostart_system());

// Start-up's step 2: rewrites an entry that names an empty path, a temporary place or no
// existing file. Nothing is reported.
void repair_autostart(const AutostartSystem& sys = process_autostart_system());

}  // namespace kr
