// The per-user key in the login keyring, against a real Secret Service (gnome-keyring-daemon)
// on a private session bus, against a bus with none or one that never answers, and against
// one whose prompts wait for the test as they would for a person. A new UserKey plays a
// restart of the program. The session bus connection is made once per process, so each
// case runs in a process of its own (as ctest runs them).
#include "platform/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "platform/user_key.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"
#include "support/files.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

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

  // A read never prompts; a save does, and the keyring's prompt cannot be shown here, so
  // it is dismissed at once.
  testing::internal::CaptureStderr();
  auto key = start();
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  EXPECT_TRUE(key->waits_for_unlock());
  const auto refused = protect_secret("new", *key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KEYRING_NOT_SAVED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the login keyring did not give the key: the keyring is locked\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the login keyring did not give the key: the keyring's prompt was dismissed"),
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
  testing::internal::CaptureStderr();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, BELOW_DBUS_OWN_LIMIT);
  // Found silent once, the next read does not wait again.
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, KEYRING_WAIT);
  began = std::chrono::steady_clock::now();
  const auto refused = protect_secret("new", *key);
  EXPECT_LT(std::chrono::steady_clock::now() - began, BELOW_DBUS_OWN_LIMIT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kestrova-bridge: the login keyring did not give the key: no answer within 5 s\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KEYRING_NOT_SAVED);
  EXPECT_TRUE(no_key_file());
}

TEST_F(SilentService, AKeyringThatNeverAnswersLeavesTodaysKeyFileInUse) {
  const std::string sealed = make_key_file();
  auto key = start();
  EXPECT_EQ(unprotect_secret(sealed, *key), "sealed under the key file");
  EXPECT_TRUE(protect_secret("new", *key));
  EXPECT_TRUE(fs::exists(key_file));
}

// ---- the keyring's own prompts, answered by the test as a person would ----

// Longer than a call is allowed to wait: a prompt answered after this shows that the
// person's time is not cut short.
constexpr auto PERSON_TAKES = KEYRING_WAIT + 2s;

class Prompting : public KeyringTest {
 protected:
  // Waits until the keyring shows a prompt of `kind`, then lets the person take their time.
  void person_reads_the_prompt(const char* kind) {
    ASSERT_TRUE(test::eventually([&] {
      return service->prompts() == std::vector<std::string>{kind};
    })) << service->errors();
    std::this_thread::sleep_for(PERSON_TAKES);
  }
  void start_service(const std::optional<std::string>& item = {}) {
    service.emplace(bus, item);
    ASSERT_TRUE(service->ok()) << service->errors();
  }
  std::optional<test::PromptingSecretService> service;
};

// A session whose keyring must first be made: the first save waits for the person to
// choose its password, then keeps the key there.
TEST_F(Prompting, TheFirstSaveWaitsForThePersonToMakeTheKeyring) {
  start_service();
  testing::internal::CaptureStderr();
  auto key = start();
  auto saving = std::async(std::launch::async, [&] { return protect_secret("first", *key); });
  person_reads_the_prompt("create");
  ASSERT_EQ(saving.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(service->answer());
  const auto sealed = saving.get();
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrova-bridge: saved keys are sealed with a key kept in the login keyring\n");
  const auto item = service->item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size(), 32u);
  EXPECT_TRUE(no_key_file());
  EXPECT_EQ(service->shown(), 1);
  // A restart opens it without a prompt: the keyring is open now.
  EXPECT_EQ(unprotect_secret(*sealed, *start()), "first");
  EXPECT_EQ(service->shown(), 1);
}

// Dismissed, the prompt makes no key and no key file, says why once, and the next save
// asks again.
TEST_F(Prompting, ADismissedPromptMakesNoKeyAndTheNextSaveAsksAgain) {
  start_service();
  testing::internal::CaptureStderr();
  auto key = start();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto saving = std::async(std::launch::async, [&] { return protect_secret("x", *key); });
    ASSERT_TRUE(test::eventually([&] { return service->prompts().size() == 1; }));
    ASSERT_TRUE(service->dismiss());
    const auto refused = saving.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), KEYRING_NOT_SAVED);
    EXPECT_EQ(service->shown(), attempt);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrova-bridge: the login keyring did not take a new key: the keyring's prompt was "
            "dismissed\n");
  EXPECT_EQ(service->item(), std::nullopt);
  EXPECT_TRUE(no_key_file());
}

// A locked keyring that holds the key: a read never prompts (start-up waits for nobody),
// and the key opens once the person answers the unlock prompt, however long they take.
TEST_F(Prompting, ReadsNeverPromptAndTheKeyOpensOnceThePersonUnlocks) {
  // The key the keyring holds, and a secret sealed under it.
  const auto key_bytes = std::string(32, '\x5a');
  test::write_text(home / "k.key", key_bytes);
  ::chmod((home / "k.key").c_str(), 0600);
  UserKey sealer(home / "k.key");
  const auto sealed = protect_secret("saved", sealer);
  ASSERT_TRUE(sealed);
  start_service(key_bytes);

  testing::internal::CaptureStderr();
  auto key = start();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  EXPECT_EQ(unprotect_secret(*sealed, *key), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, KEYRING_WAIT);
  EXPECT_TRUE(key->waits_for_unlock());
  EXPECT_EQ(service->shown(), 0);

  auto unlocking = std::async(std::launch::async, [&] { return key->unlock(); });
  person_reads_the_prompt("unlock");
  ASSERT_EQ(unlocking.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(service->answer());
  EXPECT_TRUE(unlocking.get());
  EXPECT_FALSE(key->waits_for_unlock());
  EXPECT_EQ(unprotect_secret(*sealed, *key), "saved");
  EXPECT_EQ(service->shown(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kestrova-bridge: the login keyring did not give the key: the keyring is locked\n"
            "kestrova-bridge: saved keys are sealed with a key kept in the login keyring\n");
  EXPECT_TRUE(no_key_file());
}

// Dismissing the unlock prompt loses nothing: the item stays, and a later unlock opens it.
TEST_F(Prompting, ADismissedUnlockLosesNothing) {
  const auto key_bytes = std::string(32, '\x17');
  start_service(key_bytes);
  auto key = start();
  auto unlocking = std::async(std::launch::async, [&] { return key->unlock(); });
  ASSERT_TRUE(test::eventually([&] { return service->prompts().size() == 1; }));
  ASSERT_TRUE(service->dismiss());
  EXPECT_FALSE(unlocking.get());
  EXPECT_EQ(service->item(), key_bytes);
  unlocking = std::async(std::launch::async, [&] { return key->unlock(); });
  ASSERT_TRUE(test::eventually([&] { return service->prompts().size() == 1; }));
  ASSERT_TRUE(service->answer());
  EXPECT_TRUE(unlocking.get());
  EXPECT_EQ(service->shown(), 2);
  EXPECT_TRUE(no_key_file());
}

}  // namespace
}  // namespace kr
