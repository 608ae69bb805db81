/*
 * Turns environment variables into start-up settings, read through an EnvSource so tests can
 * supply their own. The port falls back to DEFAULT_PORT when unset or unparsable, and the extra
 * origin is copied verbatim. The data folder comes from KR_BRIDGE_DIR, else from the first usable
 * application-data base, else from the private temporary folder.
 */
#include "app/environment.hpp"

#include "core/port_number.hpp"
#include "platform/env.hpp"

namespace kr {

namespace {

// A set but empty variable counts as unset, so an empty value falls through to the next candidate.
std::optional<std::filesystem::path> non_empty(const EnvSource& env, const char* name) {
  auto value = env.var(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::uint16_t parse_port(std::optional<std::string_view> text) {
  if (!text) return DEFAULT_PORT;
  return parse_port_number(*text).value_or(DEFAULT_PORT);
}

EnvSource process_env() {
  return {
      .var = [](const char* name) { return env_var(name); },
      .user_db_home =
          [] {
            // home_dir() prefers $HOME; start-up has already looked at $HOME itself.
            return home_dir();
          },
      .private_temp = [] { return private_temp_dir(); },
  };
}

StartEnv read_start_env(const EnvSource& env) {
  StartEnv out;
  const auto port_text = env.var("KR_BRIDGE_PORT");
  out.port = parse_port(port_text ? std::optional<std::string_view>(*port_text) : std::nullopt);

  if (auto origin = env.var("KR_BRIDGE_EXTRA_ORIGIN")) out.extra_origins.push_back(*origin);

  // KR_BRIDGE_DIR is taken as given, even when empty or relative, and the early return skips every
  // fallback.
  if (auto dir = env.var("KR_BRIDGE_DIR")) {
    out.data_dir = *dir;
    return out;
  }
  std::filesystem::path app_data;
  if (auto local = non_empty(env, "LOCALAPPDATA")) {
    app_data = *local;
  } else if (auto data_home = non_empty(env, "XDG_DATA_HOME");
             data_home && data_home->is_absolute()) {
    app_data = *data_home;
  } else if (auto home = non_empty(env, "HOME"); home && home->is_absolute()) {
    app_data = *home / ".local" / "share";
  } else if (auto db_home = env.user_db_home(); !db_home.empty()) {
    app_data = db_home / ".local" / "share";
  }
  if (app_data.empty()) {
    // The shared temporary folder itself is never used: only our own folder in it.
    out.data_dir = env.private_temp() / DATA_FOLDER_NAME;
    out.data_dir_in_private_temp = true;
  } else {
    out.data_dir = app_data / DATA_FOLDER_NAME;
  }
  return out;
}

}  // namespace kr
