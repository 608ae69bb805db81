// Data protection for the current user: AES-256-GCM under a per-user key kept in a
// file only that user can read. Bytes protected under another key do not open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace kr {

class UserKeyFile {
 public:
  explicit UserKeyFile(std::filesystem::path file) : file_(std::move(file)) {}

  // $XDG_STATE_HOME/kestrova-bridge/secret.key (default ~/.local/state). Without a home
  // the path is relative, and protect and unprotect refuse it.
  static UserKeyFile default_location();

  const std::filesystem::path& path() const { return file_; }

  // Format byte, 12-byte random nonce, cipher text, 16-byte tag. Creates the key file
  // on first use. The error text says what went wrong with the key file.
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) const;

  // nullopt for damaged bytes, bytes protected under another key, or no usable key.
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) const;

 private:
  std::filesystem::path file_;
};

}  // namespace kr
