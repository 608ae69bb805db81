/*
 * These tests exercise protect_secret and unprotect_secret against a UserKey backed by a key file.
 * They cover round trips, refusal of damaged or foreign texts, the key file's mode, size and link
 * checks, concurrent first use, and silence on standard output and error. Each test gets a fresh
 * temporary folder, and only a protect creates the key file, never an unprotect. Where a test
 * needs the key file read again, it builds a new UserKey, because the one that read it keeps that
 * key.
 */
#include "store/secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/encoding.hpp"
#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

using test::TempDir;

// Keeps the setuid, setgid and sticky bits too (07777), so an exact compare with 0600 also fails
// on any special bit. A failed stat is reported and gives mode 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SecretTest : public testing::Test {
 protected:
  TempDir dir_;
  // The key file sits under folders that do not exist yet, so the first save must create them.
  UserKey key_{dir_ / "state" / "kestrova-bridge" / "secret.key"};
};

TEST_F(SecretTest, RoundTripCreatesAPrivateKeyFileOnce) {
  // Cyrillic and Vietnamese letters make the secret multibyte UTF-8.
  const std::string secret = "Bearer s3cr3t-ключ-Việt";
  const auto stored = protect_secret(secret, key_);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(base64_decode(*stored).has_value());
  // The stored text is base64, and no readable part of the secret shows through.
  EXPECT_EQ(stored->find("s3cr3t"), std::string::npos);
  EXPECT_EQ(unprotect_secret(*stored, key_), secret);

  EXPECT_EQ(mode_of(key_.key_file()), 0600u);
  EXPECT_EQ(mode_of(key_.key_file().parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_.key_file()), 32u);

  // Same key file, new nonce: another text that opens to the same secret.
  const auto again = protect_secret(secret, key_);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *stored);
  EXPECT_EQ(unprotect_secret(*again, key_), secret);
  // Nothing but the key file was left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_.key_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// An empty secret must still seal to a text that opens, not count as a failure.
TEST_F(SecretTest, EmptyTextRoundTrips) {
  const auto stored = protect_secret("", key_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(unprotect_secret(*stored, key_), "");
}

TEST_F(SecretTest, AnotherUsersKeyDoesNotOpenIt) {
  TempDir other_dir;
  UserKey other(other_dir / "secret.key");
  const auto stored = protect_secret("mine", key_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(protect_secret("theirs", other).has_value());  // creates the other key
  // A valid key of other bytes must not open it.
  EXPECT_EQ(unprotect_secret(*stored, other), std::nullopt);
  EXPECT_EQ(unprotect_secret(*stored, key_), "mine");
}

TEST_F(SecretTest, UnprotectRefusesDamagedTexts) {
  const auto stored = protect_secret("secret text", key_);
  ASSERT_TRUE(stored.has_value());
  std::string flipped = *stored;
  // Swapping 'A' and 'B' always changes the character and keeps the text valid base64. Decoding
  // therefore still succeeds, and the damage must be caught when the text is opened.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  std::string no_padding = *stored;
  while (!no_padding.empty() && no_padding.back() == '=') no_padding.pop_back();
  // In order: empty, a trailing newline, a newline inside, one flipped character, base64 of five
  // bytes that were never sealed, and text that is not base64.
  const std::string refused[] = {
      "",
      *stored + "\n",
      stored->substr(0, 4) + "\n" + stored->substr(4),
      flipped,
      base64_encode(as_bytes("short")),
      "!!!!",
  };
  for (const auto& text : refused) EXPECT_EQ(unprotect_secret(text, key_), std::nullopt) << text;
  // Without '=' padding the stripped text equals the stored one, which opens, so it is only
  // checked when something was stripped.
  if (no_padding != *stored) {
    EXPECT_EQ(unprotect_secret(no_padding, key_), std::nullopt);
  }
}

TEST_F(SecretTest, PlainBytesThatAreNotUtf8AreRefused) {
  const std::vector<std::uint8_t> bad{0xff, 0xfe};
  // The bytes are sealed directly, so opening succeeds, and the refusal can only come from the
  // UTF-8 check on the plain bytes.
  const auto sealed = dpapi_transform(ProtectDirection::protect, bad, key_);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(unprotect_secret(base64_encode(*sealed), key_), std::nullopt);
}

TEST_F(SecretTest, UnprotectWithoutAKeyFileCreatesNone) {
  EXPECT_EQ(unprotect_secret("AAAA", key_), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key_.key_file()));
}

// The key file is checked when it is read, at a process's first use of it (a fresh
// UserKey here each time). A save names the file and what is wrong with it, and standard
// error says it once.
TEST_F(SecretTest, KeyFileThatIsNotPrivateIsNotUsed) {
  const auto stored = protect_secret("x", key_);
  ASSERT_TRUE(stored.has_value());
  const auto file = key_.key_file();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const auto plain_file = [&](std::string_view bytes, mode_t mode) {
    // Removing first replaces a symbolic link instead of writing through it.
    std::filesystem::remove(file);
    { std::ofstream(file) << bytes; }
    ::chmod(file.c_str(), mode);
  };
  const std::string key_bytes = test::read_text(file);
  const Case cases[] = {
      {"readable by others", [&] { ::chmod(file.c_str(), 0644); }, "mode 0644: readable by others"},
      {"readable by the group", [&] { ::chmod(file.c_str(), 0640); },
       "mode 0640: readable by its group"},
      {"writable by others", [&] { ::chmod(file.c_str(), 0602); }, "mode 0602: writable by others"},
      {"a link in its place",
       [&] {
         plain_file(key_bytes, 0600);
         // The right bytes stay reachable through the link, so only the link itself is refused.
         std::filesystem::rename(file, file.string() + ".real");
         std::filesystem::create_symlink(file.string() + ".real", file);
       },
       "a symbolic link"},
      {"the wrong size", [&] { plain_file("short", 0600); }, "5 bytes long, not 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // A fresh UserKey reads the file again.
    UserKey later(file);
    testing::internal::CaptureStderr();
    // Two failed saves, but the captured error below holds a single line: the notice is given
    // once.
    for (int i = 0; i < 2; ++i) {
      const auto r = protect_secret("x", later);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), key_file_not_saved(file, c.reason));
    }
    EXPECT_EQ(unprotect_secret(*stored, later), std::nullopt);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "kestrova-bridge: the key file " + file.string() + " cannot be used: " + c.reason + "\n");
    // Removes the link and its target, then restores a private file with the original key for the
    // next case.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".real");
    plain_file(key_bytes, 0600);
  }
  // The text as the page shows it.
  EXPECT_EQ(
      key_file_not_saved("/home/u/.local/state/kestrova-bridge/secret.key",
                         "mode 0644: readable by others"),
      "Không dùng được file khoá /home/u/.local/state/kestrova-bridge/secret.key (mode 0644: "
      "readable by others): chưa lưu được khoá / The key file "
      "/home/u/.local/state/kestrova-bridge/secret.key cannot be used (mode 0644: readable by "
      "others): the key was not saved");
  // The key read before stays in use for the object's life.
  ::chmod(file.c_str(), 0644);
  // key_ read its key before the mode changed, so it still opens.
  EXPECT_EQ(unprotect_secret(*stored, key_), "x");
}

TEST_F(SecretTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> stored(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Eight threads race to create the key file. A failed protect gives "", which unprotect
    // refuses, so every thread must both succeed and use the one key.
    threads.emplace_back([&, i] { stored[i] = protect_secret("s", key_).value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : stored) EXPECT_EQ(unprotect_secret(s, key_), "s");
}

// Nothing the store does writes a secret to standard output or error.
TEST_F(SecretTest, NoSecretReachesStdoutOrStderr) {
  const std::string secret = "TOP-SECRET-9f2c";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto stored = protect_secret(secret, key_);
  (void)unprotect_secret(stored.value_or(""), key_);
  (void)unprotect_secret("garbage", key_);
  // The sealed text fills both secret fields, and the exness JSON below carries the secret in two
  // fields.
  Config config{"0123456789abcdef", "en", stored.value_or(""), stored.value_or("")};
  (void)save_config(config, dir_ / "data");
  (void)load_config(dir_ / "data");
  (void)parse_exness_key(exness_key_to_json({"g", "a", secret, secret}));
  const auto out = testing::internal::GetCapturedStdout();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);
  // Stricter than the search above: with only a key file, the store prints nothing at all, not
  // even a notice.
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_TRUE(err.empty()) << err;
}

}  // namespace
}  // namespace kr
