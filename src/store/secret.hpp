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

// Seals or opens bytes for the current user (under the per-user key); "DPAPI failed" on
// any failure. The text keeps the name the rest of the program knows this failure by.
Result<std::vector<std::uint8_t>> dpapi_transform(ProtectDirection direction,
                                                  std::span<const std::uint8_t> bytes,
                                                  UserKey& key);

// Without a key: this user's (UserKey::of_this_user), which may wait on the login keyring
// for up to KEYRING_WAIT the first time. Never call it under a lock that the main
// thread takes.
Result<std::string> protect_secret(std::string_view text, UserKey& key);
Result<std::string> protect_secret(std::string_view text);

// The plain text, or nullopt when anything fails (bad base64, another user's key,
// damaged bytes, not UTF-8, no key to be had).
std::optional<std::string> unprotect_secret(std::string_view stored, UserKey& key);
std::optional<std::string> unprotect_secret(std::string_view stored);

}  // namespace kr
