// The per-user key in the login keyring, against a real Secret Service (gnome-keyring-daemon)
// on a private session bus, and against a bus with none or one that never answers. A new
// UserKey plays a restart of the program. The session bus connection is made once per
// process, so each case runs in a process of its own (as ctest runs them).
#include "platform/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "core/encoding.hpp"
#include "platform/user_key.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"
#include "support/files.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stores = UserKey::Stores;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.errors();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
  }

  // The program's key, as a fresh start of it makes it.
  std::unique_ptr<UserKey> start() {
    return std::make_unique<UserKey>(key_file, Stores::keyring_or_key_file);
  }

  // A key file of today's program, and secrets sealed under it.
  std::string make_key_file() {
    UserKey file_only(key_file);
    const auto sealed = protect_secret("sealed under the key file", file_only);
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed.value_or("");
  }

  // No file at all under the state folder: no key file, and no temporary one beside it.
  bool no_key_file() const {
    return !fs::exists(key_file.parent_path()) || fs::is_empty(key_file.parent_path());
  }

  test::TempDir home;
  fs::path key_file = home / ".local/state/kestrova-bridge/secret.key";
  test::SessionBus bus;
};

class WithKeyring : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    ASSERT_TRUE(keyring.ok()) << keyring.errors();
  }
  test::TestKeyring keyring{bus, home.path()};
};

TEST_F(WithKeyring, TheKeyIsMadeInTheKeyringAndNoKeyFileIsWritten) {
  testing::internal::CaptureStderr();
  auto key = start();
  const auto first = protect_secret("first secret", *key);
  ASSERT_TRUE(first) << first.error();
  const auto second = protect_secret("second secret", *key);
  ASSERT_TRUE(second);
  EXPECT_EQ(unprotect_secret(*first, *key), "first secret");
  const std::string err = testing::internal::GetCapturedStderr();
  // Said once, and only which store holds the key.
  EXPECT_EQ(err, "kestrova-bridge: saved keys are sealed with a key kept in the login keyring\n");

  EXPECT_FALSE(fs::exists(home / ".local/state"));
  const auto item = keyring.item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 32u);

  // A restart finds the same key.
  key = start();
  EXPECT_EQ(unprotect_secret(*first, *key), "first secret");
  EXPECT_EQ(unprotect_secret(*second, *key), "second secret");
  EXPECT_TRUE(no_key_file());

  // The secrets open with the keyring's item and with nothing else: its bytes as a key
  // file open them, a key file of other bytes does not.
  test::TempDir elsewhere;
  test::write_text(elsewhere / "item.key", *item);
  ::chmod((elsewhere / "item.key").c_str(), 0600);
  UserKey item_key(elsewhere / "item.key");
  EXPECT_EQ(unprotect_secret(*first, item_key), "first secret");
  UserKey other(elsewhere / "other.key");
  ASSERT_TRUE(protect_secret("x", other));
  EXPECT_EQ(unprotect_secret(*first, other), std::nullopt);
}

TEST_F(KeyringTest, TodaysKeyFileMovesInAndEverySavedSecretStillOpens) {
  // Today's program saved both keys under its key file, in a session without a keyring.
  UserKey file_only(key_file);
  Config config;
  config.token = std::string(64, 'a');
  config.mt5 = *protect_secret("MT5 text", file_only);
  config.exness = *protect_secret(exness_key_to_json({"g", "42", "api", "private"}), file_only);
  ASSERT_TRUE(save_config(config, home / "data"));
  const std::string file_bytes = test::read_text(key_file);
  ASSERT_EQ(file_bytes.size(), 32u);

  test::TestKeyring keyring(bus, home.path());
  ASSERT_TRUE(keyring.ok()) << keyring.errors();
  testing::internal::CaptureStderr();
  auto key = start();
  const Config saved = load_config(home / "data");
  EXPECT_EQ(unprotect_secret(*saved.mt5, *key), "MT5 text");
  EXPECT_EQ(unprotect_secret(*saved.exness, *key),
            exness_key_to_json({"g", "42", "api", "private"}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("moved there from " + key_file.string()), std::string::npos) << err;

  // The keyring holds the file's very bytes, and the file is gone.
  EXPECT_EQ(keyring.item(), file_bytes);
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_TRUE(no_key_file());

  // A restart opens them from the keyring alone, and seals new ones there.
  key = start();
  EXPECT_EQ(unprotect_secret(*saved.mt5, *key), "MT5 text");
  const auto fresh = protect_secret("new", *key);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(unprotect_secret(*fresh, *start()), "new");
  EXPECT_TRUE(no_key_file());
}

TEST_F(WithKeyring, ALockedKeyringMakesNoKeyLosesNothingAndOpensOnceUnlocked) {
  const auto sealed = protect_secret("saved", *start());
  ASSERT_TRUE(sealed);
  const auto item = keyring.item();
  ASSERT_TRUE(item);
  ASSERT_TRUE(keyring.lock());

  // The keyring's prompt cannot be shown here, so it is dismissed at once.
  testing::internal::CaptureStderr();
  auto key = start();
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  const auto refused = protect_secret("new", *key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PROTECT_FAILED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the login keyring did not give the key: the keyring is locked"),
            std::string::npos)
      << err;
  EXPECT_TRUE(no_key_file());

  // Unlocked, the same key object asks again and finds the key it never replaced.
  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(keyring.item(), item);
  EXPECT_EQ(unprotect_secret(*sealed, *key), "saved");
  EXPECT_TRUE(no_key_file());
}

TEST_F(WithKeyring, ALockedKeyringWithoutAnItemOfOursMakesNoKeyEither) {
  ASSERT_TRUE(keyring.lock());
  auto key = start();
  EXPECT_FALSE(protect_secret("new", *key));
  EXPECT_TRUE(no_key_file());
  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(keyring.item(), std::nullopt);
  // Once it is open, the key is made there.
  const auto sealed = protect_secret("new", *key);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(keyring.item());
  EXPECT_TRUE(no_key_file());
}

TEST_F(WithKeyring, ALockedKeyringLeavesTodaysKeyFileInUse) {
  const std::string sealed = make_key_file();
  const std::string file_bytes = test::read_text(key_file);
  ASSERT_TRUE(keyring.lock());
  auto key = start();
  EXPECT_EQ(unprotect_secret(sealed, *key), "sealed under the key file");
  const auto fresh = protect_secret("new", *key);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(test::read_text(key_file), file_bytes);
  // Not moved: the next start in an open keyring moves it.
  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(keyring.item(), std::nullopt);
  key = start();
  EXPECT_EQ(unprotect_secret(*fresh, *key), "new");
  EXPECT_EQ(keyring.item(), file_bytes);
  EXPECT_FALSE(fs::exists(key_file));
}

// A key file beside the keyring's item: one of the same bytes is what a move left behind
// and goes; one of other bytes was made in a session without the keyring and seals what
// was saved there, so it stays in use and neither key is touched.
TEST_F(WithKeyring, AKeyFileBesideTheKeyringsItemGoesOnlyWhenItHoldsTheSameBytes) {
  const auto in_keyring = protect_secret("keyring", *start());
  ASSERT_TRUE(in_keyring);
  const auto item = keyring.item();
  ASSERT_TRUE(item);

  fs::create_directories(key_file.parent_path());
  test::write_text(key_file, *item);
  ::chmod(key_file.c_str(), 0600);
  auto key = start();
  EXPECT_EQ(unprotect_secret(*in_keyring, *key), "keyring");
  EXPECT_FALSE(fs::exists(key_file));

  fs::remove_all(key_file.parent_path());
  const std::string in_file = make_key_file();
  const std::string file_bytes = test::read_text(key_file);
  key = start();
  EXPECT_EQ(unprotect_secret(in_file, *key), "sealed under the key file");
  EXPECT_EQ(test::read_text(key_file), file_bytes);
  EXPECT_EQ(keyring.item(), item);
}

// The session bus is there, but nobody serves the keyring on it: the key file, as before.
TEST_F(KeyringTest, NoSecretServiceOnTheBusKeepsTheKeyInItsFile) {
  testing::internal::CaptureStderr();
  auto key = start();
  const auto sealed = protect_secret("secret", *key);
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("saved keys are sealed with the key file " + key_file.string()), 17u) << err;
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(unprotect_secret(*sealed, *start()), "secret");
}

// No session bus at all: the same.
TEST(NoSessionBus, TheKeyStaysInItsFile) {
  test::TempDir home;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", test::no_session_bus(home.path()).c_str(), 1);
  const auto file = home / "state/secret.key";
  UserKey key(file, Stores::keyring_or_key_file);
  const auto sealed = protect_secret("secret", key);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(fs::exists(file));
  UserKey restarted(file, Stores::keyring_or_key_file);
  EXPECT_EQ(unprotect_secret(*sealed, restarted), "secret");
}

class SilentService : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    ASSERT_TRUE(service.ok());
  }
  test::SilentSecretService service{bus};
};

// The wait is bounded by the program's own limit, far below the 25 s that a D-Bus call
// would wait by itself.
TEST_F(SilentService, AKeyringThatNeverAnswersMakesNoKeyAndHoldsNoCallForLong) {
  constexpr auto BELOW_DBUS_OWN_LIMIT = 20s;
  static_assert(KEYRING_WAIT < BELOW_DBUS_OWN_LIMIT);
  UserKey file_only(home / "elsewhere.key");
  const auto sealed = protect_secret("saved", file_only);
  ASSERT_TRUE(sealed);

  auto key = start();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, BELOW_DBUS_OWN_LIMIT);
  began = std::chrono::steady_clock::now();
  const auto refused = protect_secret("new", *key);
  EXPECT_LT(std::chrono::steady_clock::now() - began, BELOW_DBUS_OWN_LIMIT);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PROTECT_FAILED);
  EXPECT_TRUE(no_key_file());
}

TEST_F(SilentService, AKeyringThatNeverAnswersLeavesTodaysKeyFileInUse) {
  const std::string sealed = make_key_file();
  auto key = start();
  EXPECT_EQ(unprotect_secret(sealed, *key), "sealed under the key file");
  EXPECT_TRUE(protect_secret("new", *key));
  EXPECT_TRUE(fs::exists(key_file));
}

}  // namespace
}  // namespace kr
