// What start-up reads from the environment: the chart server's port, the extra origin
// and the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::uint16_t DEFAULT_PORT = 47219;
inline constexpr std::string_view DATA_FOLDER_NAME = "Kestrova Bridge";

// At most one leading "+", then one or more ASCII digits with a value up to 65535
// (leading zeros allowed). Anything else, or no value, gives DEFAULT_PORT.
std::uint16_t parse_port(std::optional<std::string_view> text);

// Where the values come from; tests give their own.
struct EnvSource {
  // A variable's value; nullopt when unset or not valid UTF-8.
  std::function<std::optional<std::string>(const char*)> var;
  // The home folder from the user database (empty when it has none).
  std::function<std::filesystem::path()> user_db_home;
  // The folder of ours under the temporary folder.
  std::function<std::filesystem::path()> private_temp;
};

EnvSource process_env();

struct StartEnv {
  std::uint16_t port = DEFAULT_PORT;
  std::vector<std::string> extra_origins;  // none, or exactly the variable's value
  std::filesystem::path data_dir;
  // The data folder lies in the folder of ours under the temporary folder, which
  // start-up must check is the user's own before anything is written there.
  bool data_dir_in_private_temp = false;
};

// KR_BRIDGE_PORT, KR_BRIDGE_EXTRA_ORIGIN and KR_BRIDGE_DIR; without KR_BRIDGE_DIR the
// data folder is "Kestrova Bridge" in the local application-data folder ($LOCALAPPDATA,
// $XDG_DATA_HOME, ~/.local/share by $HOME or the user database) or, when even the user
// database gives no home, in the private temporary folder.
StartEnv read_start_env(const EnvSource& env);

}  // namespace kr
