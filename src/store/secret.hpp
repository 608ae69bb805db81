// Protected secret texts: a text sealed for the current user, stored as standard base64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/user_key.hpp"

namespace kr {

// A failure to seal that is neither the keyring's nor the key file's.
inline constexpr std::string_view PROTECT_FAILED = "DPAPI failed";
// The login keyring is locked, did not answer, or its prompt was dismissed.
inline constexpr std::string_view KEYRING_NOT_SAVED =
    "Keyring đăng nhập đang khoá hoặc chưa trả lời: chưa lưu được khoá / "
    "The login keyring is locked or did not answer: the key was not saved";

// The key file cannot be used, with its path and the reason (in English).
std::string key_file_not_saved(const std::filesystem::path& file, std::string_view reason);

// The text a failed seal answers with.
std::string protect_failure_text(const KeyFailure& failure, const std::filesystem::path& key_file);

enum class ProtectDirection { protect, unprotect };

// Seals or opens bytes for the current user (under the per-user key). A failed seal gives
// protect_failure_text; a failed open gives "DPAPI failed".
Result<std::vector<std::uint8_t>> dpapi_transform(ProtectDirection direction,
                                                  std::span<const std::uint8_t> bytes,
                                                  UserKey& key);

// Without a key: this user's (UserKey::of_this_user), which may wait for the person on
// the login keyring's prompt. Never call it on the main thread, nor under a lock that the
// main thread takes.
Result<std::string> protect_secret(std::string_view text, UserKey& key);
Result<std::string> protect_secret(std::string_view text);

// The plain text, or nullopt when anything fails (bad base64, another user's key,
// damaged bytes, not UTF-8, no key to be had without a prompt).
std::optional<std::string> unprotect_secret(std::string_view stored, UserKey& key);
std::optional<std::string> unprotect_secret(std::string_view stored);

}  // namespace kr
