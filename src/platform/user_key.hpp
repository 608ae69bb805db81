// Data protection for the current user: AES-256-GCM under a per-user key of 32 random
// bytes. The key lives in the login keyring when the session has one, else in a key file
// only this user can read. Bytes protected under another key do not open.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kr {

// Why the key could not be had, in English.
struct KeyFailure {
  enum class Where {
    keyring,   // the login keyring is locked, did not answer, or its prompt was dismissed
    key_file,  // the key file cannot be used (`reason` says why, for example its mode)
    other,
  };
  Where where = Where::other;
  std::string reason;
};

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
  // no keyring. The keyring may ask the person first (to make the default keyring, to
  // unlock it), and the call waits for them: never call it on the main thread. A keyring
  // that stays locked, refuses or does not answer makes no key: the call fails and a
  // later one asks again. Each new reason for a failure is said once on standard error.
  std::expected<std::vector<std::uint8_t>, KeyFailure> protect(std::span<const std::uint8_t> plain);

  // nullopt for damaged bytes, bytes protected under another key, or no key to be had
  // without asking the person: it never waits for a prompt. Once the keyring has been
  // found locked or silent, later calls fail at once, until protect or unlock asks again.
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed);

  // True when the last look found our item in a locked keyring (and no key at hand).
  bool waits_for_unlock() const { return waits_for_unlock_; }

  // Asks the keyring to open through its own prompt and waits for the person (minutes);
  // true when the key is then at hand. Never on the main thread.
  bool unlock();

  // Wipes the key kept in memory, unless a call is using it at this moment. For a process
  // that ends without running destructors.
  void forget();

 private:
  struct Key;
  enum class Ask { without_prompt, with_prompt };
  std::expected<void, KeyFailure> fetch(bool create, Ask ask);
  std::expected<void, KeyFailure> fetch_from_keyring(bool create, Ask ask);
  std::expected<void, KeyFailure> use_key_file(bool create);
  void choose_key_file(const std::string& reason);
  std::expected<void, KeyFailure> keyring_failed(const std::string& what, const std::string& why);
  void tell_once(const std::string& line);

  const std::filesystem::path file_;
  const Stores stores_;
  std::mutex lock_;  // held for a whole call, the keyring's waits included
  std::unique_ptr<Key> key_;
  bool key_file_chosen_ = false;
  bool reads_refused_ = false;  // the keyring was locked or silent for a read
  std::atomic<bool> waits_for_unlock_ = false;
  std::set<std::string> told_;
};

}  // namespace kr
