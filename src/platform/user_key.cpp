#include "platform/user_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace kr {

namespace {

constexpr std::uint8_t FORMAT_V1 = 1;
constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;

// The key bytes are wiped when they go out of scope.
struct Key {
  std::array<std::uint8_t, KEY_LEN> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class ReadOutcome { ok, missing, refused };

// Reads the key when the file is a regular file of this user's, with no rights for
// group or others, of exactly KEY_LEN bytes.
ReadOutcome read_key(const std::filesystem::path& file, Key& key, std::string& why) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return ReadOutcome::missing;
    why = os_error_text(errno);
    return ReadOutcome::refused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = os_error_text(errno);
    return ReadOutcome::refused;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(KEY_LEN)) {
    why = "key file is not a private file of this user";
    return ReadOutcome::refused;
  }
  std::size_t got = 0;
  while (got < KEY_LEN) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, KEY_LEN - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "key file could not be read";
      return ReadOutcome::refused;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadOutcome::ok;
}

// Creates the key file once. The key is written to a private temporary file first and
// linked into place, so a crash never leaves a short key file, and of two processes
// racing the first link wins and the other reads its key.
Result<void> create_key_file(const std::filesystem::path& file) {
  if (auto r = create_private_dirs(file.parent_path()); !r) return r;
  std::uint64_t tag = 0;
  fill_random(std::as_writable_bytes(std::span(&tag, 1)));
  char tag_text[17];
  std::snprintf(tag_text, sizeof tag_text, "%016llx", static_cast<unsigned long long>(tag));
  const auto temp = std::filesystem::path(file.string() + ".new-" + tag_text);
  Key key;
  fill_random(std::as_writable_bytes(std::span(key.bytes)));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(os_error_text(errno));
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), KEY_LEN);
  bool written = write_all(fd.get(), bytes) == 0 && ::fsync(fd.get()) == 0;
  written = (fd.close() == 0) && written;
  if (!written) {
    ::unlink(temp.c_str());
    return fail("key file could not be written");
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) return fail(os_error_text(link_errno));
  return {};
}

Result<void> load_key(const std::filesystem::path& file, Key& key, bool create) {
  std::string why;
  switch (read_key(file, key, why)) {
    case ReadOutcome::ok:
      return {};
    case ReadOutcome::refused:
      return fail(why);
    case ReadOutcome::missing:
      break;
  }
  if (!create) return fail("no key file");
  if (auto r = create_key_file(file); !r) return r;
  if (read_key(file, key, why) != ReadOutcome::ok) return fail(why.empty() ? "no key file" : why);
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

UserKeyFile UserKeyFile::default_location() {
  return UserKeyFile(state_home_dir() / "kestrova-bridge" / "secret.key");
}

Result<std::vector<std::uint8_t>> UserKeyFile::protect(std::span<const std::uint8_t> plain) const {
  // Without a home the path is relative: a key made there would depend on the working
  // directory, and the secrets it protects would stop opening elsewhere.
  if (!file_.is_absolute()) return fail("no home folder for the key file");
  Key key;
  if (auto r = load_key(file_, key, /*create=*/true); !r) return fail(r.error());
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return fail("too long");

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
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      // The format byte is bound to the cipher text.
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, body + plain.size()) == 1;
  if (!ok) return fail("encryption failed");
  return out;
}

std::optional<std::vector<std::uint8_t>> UserKeyFile::unprotect(
    std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < 1 + NONCE_LEN + TAG_LEN || sealed[0] != FORMAT_V1) return std::nullopt;
  if (sealed.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  if (!file_.is_absolute()) return std::nullopt;
  Key key;
  if (!load_key(file_, key, /*create=*/false)) return std::nullopt;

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
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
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
