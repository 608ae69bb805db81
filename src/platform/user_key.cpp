#include "platform/user_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/keyring.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace kr {

namespace {

constexpr std::uint8_t FORMAT_V1 = 1;
constexpr std::size_t KEY_LEN = KEYRING_KEY_LEN;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;

// The key bytes are wiped when they go out of scope.
struct KeyBytes {
  std::array<std::uint8_t, KEY_LEN> bytes{};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  bool operator==(const KeyBytes& other) const {
    return CRYPTO_memcmp(bytes.data(), other.bytes.data(), KEY_LEN) == 0;
  }
};

// In this order: the columns of key_source's table, below.
enum class ReadOutcome { ok, missing, refused };

// What is wrong with a key file's mode: the first of others' and then the group's rights.
std::string mode_reason(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  const bool others = (mode & 007) != 0;
  const mode_t bits = others ? mode & 007 : (mode & 070) >> 3;
  const char* right = (bits & 4) != 0 ? "readable" : (bits & 2) != 0 ? "writable" : "executable";
  return std::string("mode ") + octal + ": " + right + (others ? " by others" : " by its group");
}

// Reads the key when the file is a regular file of this user's, with no rights for
// group or others, of exactly KEY_LEN bytes; otherwise `why` says what is wrong.
ReadOutcome read_key(const std::filesystem::path& file, KeyBytes& key, std::string& why) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return ReadOutcome::missing;
    why = errno == ELOOP ? "a symbolic link" : os_error_text(errno);
    return ReadOutcome::refused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = os_error_text(errno);
    return ReadOutcome::refused;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    why = mode_reason(st.st_mode);
  } else if (st.st_size != static_cast<off_t>(KEY_LEN)) {
    why = std::to_string(st.st_size) + " bytes long, not " + std::to_string(KEY_LEN);
  }
  if (!why.empty()) return ReadOutcome::refused;
  std::size_t got = 0;
  while (got < KEY_LEN) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, KEY_LEN - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? os_error_text(errno) : "shorter than it was";
      return ReadOutcome::refused;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadOutcome::ok;
}

// A key file at a relative path (no home) is never read or made: it would depend on the
// working directory, and the secrets it protects would stop opening elsewhere.
ReadOutcome read_key_file(const std::filesystem::path& file, KeyBytes& key, std::string& why) {
  if (!file.is_absolute()) return ReadOutcome::missing;
  return read_key(file, key, why);
}

std::unexpected<KeyFailure> key_file_failure(std::string reason) {
  return std::unexpected(KeyFailure{KeyFailure::Where::key_file, std::move(reason)});
}

// Creates the key file once. The key is written to a private temporary file first and
// linked into place, so a crash never leaves a short key file, and of two processes
// racing the first link wins and the other reads its key.
std::expected<void, KeyFailure> create_key_file(const std::filesystem::path& file) {
  if (auto r = create_private_dirs(file.parent_path()); !r)
    return key_file_failure("its folder: " + r.error());
  std::uint64_t tag = 0;
  fill_random(std::as_writable_bytes(std::span(&tag, 1)));
  char tag_text[17];
  std::snprintf(tag_text, sizeof tag_text, "%016llx", static_cast<unsigned long long>(tag));
  const auto temp = std::filesystem::path(file.string() + ".new-" + tag_text);
  KeyBytes key;
  fill_random(std::as_writable_bytes(std::span(key.bytes)));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return key_file_failure(os_error_text(errno));
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), KEY_LEN);
  bool written = write_all(fd.get(), bytes) == 0 && ::fsync(fd.get()) == 0;
  written = (fd.close() == 0) && written;
  if (!written) {
    ::unlink(temp.c_str());
    return key_file_failure("it could not be written");
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) return key_file_failure(os_error_text(link_errno));
  return {};
}

std::expected<void, KeyFailure> load_key_file(const std::filesystem::path& file, KeyBytes& key,
                                              bool create) {
  if (!file.is_absolute()) return key_file_failure("no home folder");
  std::string why;
  switch (read_key(file, key, why)) {
    case ReadOutcome::ok:
      return {};
    case ReadOutcome::refused:
      return key_file_failure(why);
    case ReadOutcome::missing:
      break;
  }
  if (!create) return std::unexpected(KeyFailure{KeyFailure::Where::other, "no key file"});
  if (auto r = create_key_file(file); !r) return r;
  if (read_key(file, key, why) != ReadOutcome::ok) return key_file_failure(why);
  return {};
}

KeyringPrompt prompt_for(bool with_prompt) {
  return with_prompt ? KeyringPrompt::allowed : KeyringPrompt::never;
}

// Stores the key as the keyring's item and reads it back: done only when the keyring
// gives back the very same bytes.
KeyringResult store_in_keyring(const KeyBytes& key, KeyringPrompt prompt) {
  if (auto stored = keyring_store_key(key.bytes, prompt); stored.answer != KeyringAnswer::done)
    return stored;
  KeyBytes back;
  const KeyringResult read = keyring_read_key(back.bytes, KeyringPrompt::never);
  if (read.answer != KeyringAnswer::done)
    return {KeyringAnswer::unavailable,
            read.why.empty() ? "the stored key could not be read back" : read.why};
  if (!(back == key)) return {KeyringAnswer::unavailable, "the keyring gave back other bytes"};
  return {KeyringAnswer::done, {}};
}

// The keyring's answer to a read, as the choice of a key sees it: in this order, the rows
// of key_source's table.
enum class KeyringRow {
  no_service,    // no session bus, or no Secret Service on it
  gave,          // it gave our item's key
  holds_none,    // it answered, with no item of ours
  did_not_give,  // locked, its prompt dismissed, refused or silent
};

KeyringRow keyring_row(KeyringAnswer answer) {
  switch (answer) {
    case KeyringAnswer::no_service:
      return KeyringRow::no_service;
    case KeyringAnswer::done:
      return KeyringRow::gave;
    case KeyringAnswer::absent:
      return KeyringRow::holds_none;
    case KeyringAnswer::locked:
    case KeyringAnswer::dismissed:
    case KeyringAnswer::unavailable:
      break;
  }
  return KeyringRow::did_not_give;
}

// Where the key comes from.
enum class KeySource {
  key_file,                 // the key file alone (read, or made when asked to create)
  keyring,                  // the keyring's, unless a key file holds another key
  move_file_in,             // the key file's moves into the keyring
  new_in_keyring,           // a new key, made in the keyring when asked to create
  key_file_beside_keyring,  // the key file, while the keyring keeps its own
  refused_key_file,         // none: the key file cannot be used
  none,                     // none: the keyring did not give it, and never a new key then
};

// The decision: by the keyring's answer (rows) and the key file (columns).
KeySource key_source(KeyringRow row, ReadOutcome file) {
  using enum KeySource;
  static constexpr KeySource TABLE[4][3] = {
      // clang-format off
      //                   key file: ok              missing         refused
      /* no_service */   {key_file,                key_file,       key_file},
      /* gave */         {keyring,                 keyring,        keyring},
      /* holds_none */   {move_file_in,            new_in_keyring, refused_key_file},
      /* did_not_give */ {key_file_beside_keyring, none,           refused_key_file},
      // clang-format on
  };
  return TABLE[static_cast<int>(row)][static_cast<int>(file)];
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

struct UserKey::Key : KeyBytes {};

UserKey::UserKey(std::filesystem::path file, Stores stores)
    : file_(std::move(file)), stores_(stores) {}

UserKey::~UserKey() = default;

UserKey& UserKey::of_this_user() {
  static UserKey key(state_home_dir() / "kestrova-bridge" / "secret.key",
                     Stores::keyring_or_key_file);
  return key;
}

void UserKey::forget() {
  std::unique_lock lock(lock_, std::try_to_lock);
  if (lock.owns_lock()) key_.reset();
}

bool UserKey::unlock() {
  std::lock_guard hold(lock_);
  reads_refused_ = false;
  return fetch(/*create=*/false, Ask::with_prompt).has_value();
}

// One line on standard error for each new reason: which store holds the key, or why none
// could be had (never the key).
void UserKey::tell_once(const std::string& line) {
  if (!told_.insert(line).second) return;
  std::fprintf(stderr, "kestrova-bridge: %s\n", line.c_str());
  std::fflush(stderr);
}

std::expected<void, KeyFailure> UserKey::fetch(bool create, Ask ask) {
  if (key_) return {};
  if (stores_ == Stores::key_file || key_file_chosen_) return use_key_file(create);
  return fetch_from_keyring(create, ask);
}

std::expected<void, KeyFailure> UserKey::use_key_file(bool create) {
  auto key = std::make_unique<Key>();
  if (auto r = load_key_file(file_, *key, create); !r) {
    if (r.error().where == KeyFailure::Where::key_file)
      tell_once("the key file " + file_.string() + " cannot be used: " + r.error().reason);
    return r;
  }
  key_ = std::move(key);
  return {};
}

void UserKey::choose_key_file(const std::string& reason) {
  key_file_chosen_ = true;
  tell_once("saved keys are sealed with the key file " + file_.string() + " (" + reason + ")");
}

std::expected<void, KeyFailure> UserKey::keyring_failed(const std::string& what,
                                                        const std::string& why) {
  tell_once("the login keyring " + what + ": " + why);
  return std::unexpected(KeyFailure{KeyFailure::Where::keyring, why});
}

std::expected<void, KeyFailure> UserKey::fetch_from_keyring(bool create, Ask ask) {
  const bool with_prompt = ask == Ask::with_prompt;
  if (reads_refused_ && !with_prompt)
    return std::unexpected(KeyFailure{KeyFailure::Where::keyring, "not asked again"});
  waits_for_unlock_ = false;
  auto key = std::make_unique<Key>();
  const KeyringResult read = keyring_read_key(key->bytes, prompt_for(with_prompt));
  const KeyringRow row = keyring_row(read.answer);
  KeyBytes from_file;
  std::string why;
  // Without a keyring the key file alone decides, below; it is not looked at here.
  const ReadOutcome file =
      row == KeyringRow::no_service ? ReadOutcome::missing : read_key_file(file_, from_file, why);

  switch (key_source(row, file)) {
    case KeySource::key_file:
      choose_key_file(read.why);
      return use_key_file(create);
    case KeySource::keyring:
      if (file == ReadOutcome::ok && !(from_file == *key)) {
        // A key file made in a session without a keyring seals what was saved there
        // since: it stays in use, and both keys stay where they are.
        choose_key_file("it differs from the key in the login keyring, which stays as it is");
        return use_key_file(create);
      }
      // Left behind by a move whose last step failed.
      if (file == ReadOutcome::ok) remove_file(file_);
      key_ = std::move(key);
      tell_once("saved keys are sealed with a key kept in the login keyring");
      return {};
    case KeySource::move_file_in:
      if (auto moved = store_in_keyring(from_file, prompt_for(with_prompt));
          moved.answer != KeyringAnswer::done) {
        choose_key_file("it could not move into the login keyring: " + moved.why);
        return use_key_file(create);
      }
      remove_file(file_);
      std::copy(from_file.bytes.begin(), from_file.bytes.end(), key->bytes.begin());
      key_ = std::move(key);
      tell_once("saved keys are sealed with a key kept in the login keyring (moved there from " +
                file_.string() + ")");
      return {};
    case KeySource::new_in_keyring:
      if (!create) return std::unexpected(KeyFailure{KeyFailure::Where::other, "no key yet"});
      fill_random(std::as_writable_bytes(std::span(key->bytes)));
      if (auto stored = store_in_keyring(*key, prompt_for(with_prompt));
          stored.answer != KeyringAnswer::done)
        return keyring_failed("did not take a new key", stored.why);
      key_ = std::move(key);
      tell_once("saved keys are sealed with a key kept in the login keyring");
      return {};
    case KeySource::key_file_beside_keyring:
      choose_key_file("the login keyring: " + read.why);
      return use_key_file(create);
    case KeySource::refused_key_file:
      tell_once("the key file " + file_.string() + " cannot be used: " + why);
      return key_file_failure(why);
    case KeySource::none:
      break;
  }
  if (!with_prompt) reads_refused_ = true;
  waits_for_unlock_ = read.answer == KeyringAnswer::locked;
  return keyring_failed("did not give the key", read.why);
}

std::expected<std::vector<std::uint8_t>, KeyFailure> UserKey::protect(
    std::span<const std::uint8_t> plain) {
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64)
    return std::unexpected(KeyFailure{KeyFailure::Where::other, "too long"});
  std::lock_guard hold(lock_);
  reads_refused_ = false;
  if (auto r = fetch(/*create=*/true, Ask::with_prompt); !r) return std::unexpected(r.error());

  std::vector<std::uint8_t> out(1 + NONCE_LEN + plain.size() + TAG_LEN);
  out[0] = FORMAT_V1;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* body = nonce + NONCE_LEN;
  fill_random(std::as_writable_bytes(std::span(nonce, NONCE_LEN)));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->bytes.data(), nonce) == 1 &&
      // The format byte is bound to the cipher text.
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, body + plain.size()) == 1;
  if (!ok) return std::unexpected(KeyFailure{KeyFailure::Where::other, "encryption failed"});
  return out;
}

std::optional<std::vector<std::uint8_t>> UserKey::unprotect(std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 1 + NONCE_LEN + TAG_LEN || sealed[0] != FORMAT_V1) return std::nullopt;
  if (sealed.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::lock_guard hold(lock_);
  if (!fetch(/*create=*/false, Ask::without_prompt)) return std::nullopt;

  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* body = nonce + NONCE_LEN;
  const std::size_t body_len = sealed.size() - 1 - NONCE_LEN - TAG_LEN;
  std::vector<std::uint8_t> tag(body + body_len, body + body_len + TAG_LEN);
  std::vector<std::uint8_t> out(body_len);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_->bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace kr
