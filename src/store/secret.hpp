// Protected secret texts: a text sealed for the current user, stored as standard base64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/user_key.hpp"

namespace kr {

inline constexpr std::string_view PROTECT_FAILED = "DPAPI failed";

enum class ProtectDirection { protect, unprotect };

// Seals or opens bytes for the current user (the per-user key file); "DPAPI failed" on
// any failure. The text keeps the name the rest of the program knows this failure by.
Result<std::vector<std::uint8_t>> dpapi_transform(ProtectDirection direction,
                                                  std::span<const std::uint8_t> bytes,
                                                  const UserKeyFile& key);

Result<std::string> protect_secret(std::string_view text, const UserKeyFile& key);
Result<std::string> protect_secret(std::string_view text);

// The plain text, or nullopt when anything fails (bad base64, another user's key,
// damaged bytes, not UTF-8).
std::optional<std::string> unprotect_secret(std::string_view stored, const UserKeyFile& key);
std::optional<std::string> unprotect_secret(std::string_view stored);

}  // namespace kr
