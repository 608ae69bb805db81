// Environment variables and the user's standard folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kr {

// The variable's value, or nullopt when unset or not valid UTF-8. Not trimmed.
std::optional<std::string> env_var(const char* name);

// $HOME when it is an absolute path, else the user database's home folder; empty when
// neither gives one. Relative values of $HOME and the XDG variables below count as unset.
std::filesystem::path home_dir();

// $LOCALAPPDATA when set and not empty, taken as the system stores it (also when it is not
// valid UTF-8), else $XDG_DATA_HOME, else ~/.local/share; empty without a home.
std::filesystem::path local_app_data_dir();

// $XDG_STATE_HOME, else ~/.local/state; empty without a home.
std::filesystem::path state_home_dir();

// $XDG_CONFIG_HOME, else ~/.config; empty without a home.
std::filesystem::path config_home_dir();

// $XDG_CACHE_HOME, else ~/.cache; empty without a home.
std::filesystem::path cache_home_dir();

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// A folder of ours under the temporary folder, named with the user id
// ("kestrova-bridge-<uid>"); the caller checks it with ensure_own_private_dir.
std::filesystem::path private_temp_dir();

}  // namespace kr
