/*
 * Converts secret text to stored base64 and back, sealing through a UserKey. protect_secret seals
 * the bytes and base64-encodes them. unprotect_secret decodes, opens, wipes the opened bytes and
 * checks for UTF-8. A failed seal becomes a bilingual message naming the keyring or key file; a
 * failed open becomes nullopt.
 */
#include "store/secret.hpp"

#include <openssl/crypto.h>

#include "core/encoding.hpp"

namespace kr {

std::string key_file_not_saved(const std::filesystem::path& file, std::string_view reason) {
  const std::string path = file.string();
  const std::string why(reason);
  return "Không dùng được file khoá " + path + " (" + why +
         "): chưa lưu được khoá / The key file " + path + " cannot be used (" + why +
         "): the key was not saved";
}

std::string protect_failure_text(const KeyFailure& failure, const std::filesystem::path& key_file) {
  // Only keyring and key-file failures get their own text; `other` falls through to the generic
  // text after the switch.
  switch (failure.where) {
    case KeyFailure::Where::keyring:
      return std::string(KEYRING_NOT_SAVED);
    case KeyFailure::Where::key_file:
      return key_file_not_saved(key_file, failure.reason);
    case KeyFailure::Where::other:
      break;
  }
  return std::string(PROTECT_FAILED);
}

Result<std::vector<std::uint8_t>> dpapi_transform(ProtectDirection direction,
                                                  std::span<const std::uint8_t> bytes,
                                                  UserKey& key) {
  if (direction == ProtectDirection::protect) {
    auto sealed = key.protect(bytes);
    // The path comes from the key itself, so the message names the file this key actually uses.
    if (!sealed) return fail(protect_failure_text(sealed.error(), key.key_file()));
    return std::move(*sealed);
  }
  auto plain = key.unprotect(bytes);
  // The open's own failure detail is dropped, so callers see only the generic text.
  if (!plain) return fail(std::string(PROTECT_FAILED));
  return std::move(*plain);
}

Result<std::string> protect_secret(std::string_view text, UserKey& key) {
  auto sealed = dpapi_transform(ProtectDirection::protect, as_bytes(text), key);
  if (!sealed) return fail(sealed.error());
  return base64_encode(*sealed);
}

Result<std::string> protect_secret(std::string_view text) {
  return protect_secret(text, UserKey::of_this_user());
}

std::optional<std::string> unprotect_secret(std::string_view stored, UserKey& key) {
  auto sealed = base64_decode(stored);
  if (!sealed) return std::nullopt;
  auto plain = dpapi_transform(ProtectDirection::unprotect, *sealed, key);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  // Wiped once copied into `text`, so the vector's memory does not keep the opened secret.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
  return unprotect_secret(stored, UserKey::of_this_user());
}

}  // namespace kr
