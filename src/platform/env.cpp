/*
 * Looks up environment variables and derives the user's standard folders from them. Each folder
 * function first tries its XDG variable through absolute(), which drops values that are unset,
 * empty, not valid UTF-8 or relative. It then falls back to a subfolder of home_dir(), and an
 * empty home gives an empty path, so callers can tell that no folder was found. home_dir itself
 * falls back from $HOME to the user database entry for the effective user id.
 */
#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/utf8.hpp"

namespace kr {

namespace {

std::optional<std::filesystem::path> non_empty(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

// A folder variable that names an absolute path. A relative one would mean a different
// folder in every working directory, so it counts as unset (the XDG rule).
std::optional<std::filesystem::path> absolute(const char* name) {
  auto value = non_empty(name);
  if (!value || !value->is_absolute()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 counts as unset, so every caller may treat the text as UTF-8.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path home_dir() {
  if (auto home = absolute("HOME")) return *home;
  // sysconf gives -1 when the system sets no limit, and 16384 bytes is then used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A found entry whose home folder is missing or empty counts as no home.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path local_app_data_dir() {
  // This reads getenv directly rather than env_var, so a value that is not valid UTF-8 is kept and
  // not dropped.
  if (const char* dir = std::getenv("LOCALAPPDATA"); dir != nullptr && *dir != '\0') return dir;
  if (auto dir = absolute("XDG_DATA_HOME")) return *dir;
  const auto home = home_dir();
  return home.empty() ? std::filesystem::path() : home / ".local" / "share";
}

std::filesystem::path state_home_dir() {
  if (auto dir = absolute("XDG_STATE_HOME")) return *dir;
  const auto home = home_dir();
  return home.empty() ? std::filesystem::path() : home / ".local" / "state";
}

std::filesystem::path config_home_dir() {
  if (auto dir = absolute("XDG_CONFIG_HOME")) return *dir;
  const auto home = home_dir();
  return home.empty() ? std::filesystem::path() : home / ".config";
}

std::filesystem::path cache_home_dir() {
  if (auto dir = absolute("XDG_CACHE_HOME")) return *dir;
  const auto home = home_dir();
  return home.empty() ? std::filesystem::path() : home / ".cache";
}

std::filesystem::path temp_dir() {
  // Unlike the XDG folders, TMPDIR is not required to be absolute.
  if (auto dir = non_empty("TMPDIR")) return *dir;
  return "/tmp";
}

std::filesystem::path private_temp_dir() {
  // The effective user id makes the name differ per user; uid 1000, for example, gives a name
  // ending in "-1000".
  return temp_dir() / ("kestrova-bridge-" + std::to_string(::geteuid()));
}

}  // namespace kr
