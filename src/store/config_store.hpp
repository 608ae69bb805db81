// "config.json" in the data folder: reading it at start-up (with the page token made
// when missing) and writing it whole, crash-safely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "platform/result.hpp"

namespace kr {

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view CONFIG_TEMP_FILE = "config.json.tmp";

// Never fails: a missing or bad file gives the defaults. A token shorter than
// MIN_TOKEN_LEN is replaced by 64 random hex digits and the file saved at once.
Config load_config(const std::filesystem::path& data_dir);

// Parses the file's text; nullopt for anything but a valid settings file.
std::optional<Config> parse_config(std::string_view text);

// The exact file layout: "{", one member line each, "}" with no final line break.
std::string config_to_text(const Config& config);

Result<void> save_config(const Config& config, const std::filesystem::path& data_dir);

// The compact JSON stored (protected) in Config.exness, and its strict reader.
std::string exness_key_to_json(const ExnessKey& key);
std::optional<ExnessKey> parse_exness_key(std::string_view text);

}  // namespace kr
