#include "app/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/instance_lock.hpp"
#include "support/fake_source.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace kr {
namespace {

using test::FakeSource;
using test::TempDir;

TEST(BuildAppState, CopiesWhatStartUpDerived) {
  StartEnv env;
  env.port = 1234;
  env.extra_origins = {""};
  env.data_dir = "/data";
  Config config;
  config.token = std::string(64, 'a');
  config.lang = "en";
  const auto app = build_app_state(env, config);
  EXPECT_EQ(app->data_dir, "/data");
  EXPECT_EQ(app->bridge->token, config.token);
  EXPECT_EQ(app->bridge->port, 1234);
  EXPECT_EQ(app->bridge->extra_origins, std::vector<std::string>{""});
  EXPECT_TRUE(app->bridge->pages != nullptr);
  EXPECT_TRUE(app->bridge->sources.snapshot().empty());
  EXPECT_EQ(app->config.copy(), config);
  EXPECT_TRUE(app->market_status.copy().empty());
  EXPECT_FALSE(app->listen_error.copy().has_value());
  EXPECT_TRUE(app->mt5_source.copy() == nullptr);
}

TEST(DecideStartHidden, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sources;
    bool hidden;
  };
  const Case cases[] = {
      {{"/bin/kb", "--tray"}, {"mt5"}, true},
      {{"/bin/kb", "--tray"}, {"exness"}, true},
      {{"/bin/kb", "x", "--tray"}, {"exness", "mt5"}, true},
      {{"/bin/kb", "--tray"}, {}, false},
      {{"/bin/kb", "--tray"}, {"other"}, false},
      {{"/bin/kb"}, {"mt5"}, false},
      {{"/bin/kb", "--TRAY"}, {"mt5"}, false},
      {{"/bin/kb", "--tray=1"}, {"mt5"}, false},
      {{"/bin/kb", "--tray "}, {"mt5"}, false},
      {{"--tray"}, {"mt5"}, true},  // the program's own path counts as an argument too
  };
  for (const auto& c : cases) {
    BridgeState bridge;
    for (const auto& id : c.sources)
      bridge.sources.add_or_replace(std::make_shared<FakeSource>(id, id));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(decide_start_hidden(c.args, bridge), c.hidden) << joined;
  }
}

TEST(InstanceLock, SecondHolderIsRefusedAndShowIsAnswered) {
  TempDir dir;
  const auto lock_dir = dir.path() / "kb";
  auto first = InstanceLock::acquire(lock_dir);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(std::filesystem::status(lock_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto second = InstanceLock::acquire(lock_dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  int shown = 0;
  std::thread server([&] {
    // The event loop would wake on readability; here we wait for the one client.
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(test::PATIENCE.count()));
    serve_instance_request((*first)->listen_fd(), [&] { ++shown; });
  });
  EXPECT_TRUE(send_show_request(lock_dir, test::PATIENCE));
  server.join();
  EXPECT_EQ(shown, 1);
}

TEST(InstanceLock, NobodyAnswering) {
  TempDir dir;
  // A lock held by someone who never listens: no socket at all.
  EXPECT_FALSE(send_show_request(dir.path(), std::chrono::milliseconds(200)));
  // A listening socket whose owner never serves it.
  auto lock = InstanceLock::acquire(dir.path() / "kb");
  ASSERT_TRUE(lock && *lock);
  EXPECT_FALSE(send_show_request(dir.path() / "kb", std::chrono::milliseconds(200)));
}

TEST(InstanceLock, StaleSocketIsReplacedAndLockIsReleasedWithTheHolder) {
  TempDir dir;
  const auto lock_dir = dir.path() / "kb";
  {
    auto lock = InstanceLock::acquire(lock_dir);
    ASSERT_TRUE(lock && *lock);
  }
  // The socket file of the gone holder is still there; a new holder binds anew.
  EXPECT_TRUE(std::filesystem::exists(lock_dir / INSTANCE_SOCKET_FILE));
  auto again = InstanceLock::acquire(lock_dir);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->has_value());
}

TEST(InstanceLock, RefusesAFolderThatIsNotPrivate) {
  TempDir dir;
  const auto lock_dir = dir.path() / "kb";
  std::filesystem::create_directory(lock_dir);
  std::filesystem::permissions(lock_dir, std::filesystem::perms::all);
  EXPECT_FALSE(InstanceLock::acquire(lock_dir).has_value());
}

TEST(InstanceLock, ClientThatSendsNothingIsDropped) {
  TempDir dir;
  auto lock = InstanceLock::acquire(dir.path() / "kb");
  ASSERT_TRUE(lock && *lock);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (dir.path() / "kb" / INSTANCE_SOCKET_FILE).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int shown = 0;
  serve_instance_request((*lock)->listen_fd(), [&] { ++shown; });
  EXPECT_EQ(shown, 0);
  ::close(fd);
}

}  // namespace
}  // namespace kr
