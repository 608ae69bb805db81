// The settings record kept in "config.json" and the stored Exness credentials.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kr {

inline constexpr std::size_t MIN_TOKEN_LEN = 16;

struct Config {
  std::string token;                  // page token; >= MIN_TOKEN_LEN after loading
  std::string lang;                   // "en", "vi" or empty
  std::optional<std::string> mt5;     // protected secret text of the MT5 credential text
  std::optional<std::string> exness;  // protected secret text of the ExnessKey JSON

  friend bool operator==(const Config&, const Config&) = default;
};

// Exactly as the user entered them: not trimmed, the gateway not normalised.
struct ExnessKey {
  std::string gateway;
  std::string account;
  std::string api_key;
  std::string private_key;

  friend bool operator==(const ExnessKey&, const ExnessKey&) = default;
};

}  // namespace kr
