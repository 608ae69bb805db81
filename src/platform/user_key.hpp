// Data protection for the current user: AES-256-GCM under a per-user key of 32 random
// bytes. The key lives in the login keyring when the session has one, else in a key file
// only this user can read. Bytes protected under another key do not open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kr {

class UserKey {
 public:
  enum class Stores {
    key_file,  // the key file alone
    // The login keyring when the session bus has a Secret Service, else the key file. A key
    // file met while the keyring answers moves into it.
    keyring_or_key_file,
  };

  explicit UserKey(std::filesystem::path file, Stores stores = Stores::key_file);
  ~UserKey();
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  // The program's: the keyring or $XDG_STATE_HOME/kestrova-bridge/secret.key (default
  // ~/.local/state). Without a home the file's path is relative, and it is never used.
  static UserKey& of_this_user();

  const std::filesystem::path& key_file() const { return file_; }

  // Format byte, 12-byte random nonce, cipher text, 16-byte tag. The key is fetched at the
  // first call that finds one and kept for the object's life; a key is made only where
  // there is none: in the keyring when it answers, in the key file when the session has
  // no keyring. A keyring that is locked, refuses or does not answer makes no key: the
  // call fails and a later one asks again. The error text says what went wrong.
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain);

  // nullopt for damaged bytes, bytes protected under another key, or no key to be had.
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed);

  // Wipes the key kept in memory, unless a call is using it at this moment. For a process
  // that ends without running destructors.
  void forget();

 private:
  struct Key;
  Result<void> fetch(bool create);
  Result<void> fetch_from_keyring(bool create);
  Result<void> use_key_file(bool create);
  void choose_key_file(const std::string& reason);

  const std::filesystem::path file_;
  const Stores stores_;
  std::mutex lock_;  // held for a whole call, the keyring's bounded wait included
  std::unique_ptr<Key> key_;
  bool key_file_chosen_ = false;
  bool failure_told_ = false;
};

}  // namespace kr
