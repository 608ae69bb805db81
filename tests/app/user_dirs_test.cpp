// The user's folders as the environment names them: the runtime (or cache) folder of the
// single instance and the state folder of the key file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "core/encoding.hpp"
#include "platform/env.hpp"
#include "platform/instance_lock.hpp"
#include "platform/user_key.hpp"
#include "store/secret.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

using test::TempDir;

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(InstanceDir, RuntimeFolderWhenItCanServe) {
  TempDir tmp;
  ScopedEnv env{{"XDG_RUNTIME_DIR", tmp.path().string()}, {"XDG_CACHE_HOME", (tmp / "c").string()}};
  EXPECT_EQ(instance_dir(), tmp / "kestrova-bridge");
}

// Never the shared temporary folder, where another user could make the folder first.
TEST(InstanceDir, CacheFolderWhenTheRuntimeFolderCannotServe) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "t");
  ::close(::open((tmp / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // A real folder whose socket path would pass the 107 bytes a Unix socket name holds.
  const auto deep = tmp / std::string(120, 'd');
  std::filesystem::create_directory(deep);
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"missing folder", (tmp / "missing").string()},
      {"a file", (tmp / "file").string()},
      {"relative", "run"},
      {"socket path too long", deep.string()},
  };
  const auto cache = tmp / "home/.cache";  // made by the first start
  const auto fallback = cache / "kestrova-bridge";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"XDG_RUNTIME_DIR", c.value},
                  {"TMPDIR", (tmp / "t").string()},
                  {"XDG_CACHE_HOME", std::nullopt},
                  {"HOME", (tmp / "home").string()}};
    EXPECT_EQ(instance_dir(), fallback);
    // The program starts there: it holds the lock rather than calling itself running.
    auto lock = InstanceLock::acquire(instance_dir());
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(lock->has_value());
    struct stat st {};
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "t"));
  }
  ScopedEnv env{{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", (tmp / "c").string()}};
  EXPECT_EQ(instance_dir(), tmp / "c/kestrova-bridge");
}

TEST(StateHome, RelativeXdgValuesAreIgnored) {
  TempDir home;
  const struct {
    const char* var;
    std::filesystem::path (*dir)();
    const char* default_tail;
  } cases[] = {
      {"XDG_STATE_HOME", state_home_dir, ".local/state"},
      {"XDG_CONFIG_HOME", config_home_dir, ".config"},
      {"XDG_CACHE_HOME", cache_home_dir, ".cache"},
      {"XDG_DATA_HOME", local_app_data_dir, ".local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    {
      ScopedEnv env{
          {"HOME", home.path().string()}, {"LOCALAPPDATA", std::nullopt}, {c.var, "relative/dir"}};
      EXPECT_EQ(c.dir(), home / c.default_tail);
    }
    {
      ScopedEnv env{
          {"HOME", home.path().string()}, {"LOCALAPPDATA", std::nullopt}, {c.var, "/abs/dir"}};
      EXPECT_EQ(c.dir(), "/abs/dir");
    }
  }
  // A relative home is no home: the user database's is taken instead.
  ScopedEnv env{{"HOME", "relative-home"}, {"XDG_STATE_HOME", std::nullopt}};
  EXPECT_TRUE(home_dir().empty() || home_dir().is_absolute()) << home_dir();
  EXPECT_TRUE(state_home_dir().empty() || state_home_dir().is_absolute()) << state_home_dir();
}

// Without a home, protecting fails: the key file never lands in the current folder.
TEST(StateHome, KeyFileWithoutAHomeIsNotWrittenBesideTheCurrentFolder) {
  TempDir cwd;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  for (const std::filesystem::path& file :
       {std::filesystem::path(), std::filesystem::path("kestrova-bridge/secret.key")}) {
    SCOPED_TRACE(file.string());
    UserKey key(file);
    EXPECT_FALSE(key.protect(as_bytes(std::string_view("x"))));
    auto sealed = protect_secret("secret", key);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), key_file_not_saved(file, "no home folder"));
  }
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace kr
