/*
 * Tests start-up helpers and the single-instance lock. build_app_state copies the start
 * environment and configuration into fresh state. decide_start_hidden chooses a hidden start from
 * the arguments and the registered sources. InstanceLock::acquire returns an error for an unusable
 * folder, an empty value when another holder has the lock, or the lock together with a listening
 * Unix socket. A second start sends a show request over that socket; InstanceClient::serve reads
 * it as bytes arrive, runs its callback for a whole "show\n" and answers "ok\n".
 */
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
  // Even an empty extra origin is copied as it is. Everything not taken from env or config starts
  // empty, unset or null.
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
  // The start is hidden only when an argument equals "--tray" exactly (argv[0] counts too) and a
  // source with id "mt5" or "exness" is registered. Other spellings, or other sources, keep the
  // window shown.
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
    // The joined arguments only label a failing case.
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
  // Acquiring the lock creates the folder with owner-only permissions, read, write and execute.
  EXPECT_EQ(std::filesystem::status(lock_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto second = InstanceLock::acquire(lock_dir);
  ASSERT_TRUE(second.has_value());
  // The outer value shows that no error occurred; the empty inner value means another holder
  // already has the lock.
  EXPECT_FALSE(second->has_value());

  int shown = 0;
  // The thread stands in for the program's event loop: it waits up to PATIENCE for a connection,
  // accepts it, and serves until serve reports the connection done.
  std::thread server([&] {
    // The event loop would wake on readability; here we wait for the one client.
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(test::PATIENCE.count()));
    auto client = InstanceClient::accept((*first)->listen_fd());
    ASSERT_TRUE(client.has_value());
    for (;;) {
      pollfd c{client->fd(), POLLIN, 0};
      ::poll(&c, 1, static_cast<int>(test::PATIENCE.count()));
      if (client->serve([&] { ++shown; })) break;
    }
  });
  // The request succeeds only after the holder's callback has run and its answer came back, so
  // shown is 1 once the thread joins.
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
  // A folder open to everyone (perms::all) makes acquire return an error instead of a lock.
  std::filesystem::permissions(lock_dir, std::filesystem::perms::all);
  EXPECT_FALSE(InstanceLock::acquire(lock_dir).has_value());
}

// The lock decides who runs, with or without the socket beside it.
TEST(InstanceLock, WithoutASocketTheLockStillDecides) {
  TempDir dir;
  // A 120-character folder name makes the socket path longer than sun_path, which is 108 bytes on
  // Linux. The lock is still won, but without a socket (listen_fd is -1), so a show request cannot
  // be delivered.
  const auto deep = dir.path() / std::string(120, 'd');
  auto first = InstanceLock::acquire(deep);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->listen_fd(), -1);
  auto second = InstanceLock::acquire(deep);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(send_show_request(deep, std::chrono::milliseconds(200)));
}

// What a connection sends, read as it arrives and never waited for.
TEST(InstanceClient, ServesOnlyAWholeShowRequest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string later;  // sent once the first bytes were read
    bool close_after;
    bool done;
    bool shown;
  };
  // done is what the final serve returns, and shown is whether the callback ran. An incomplete
  // line waits (false) until more bytes arrive or the peer ends. The end of input, or 16 bytes
  // without a line end (one piece or two), finishes without showing. Bytes after the first line
  // are ignored.
  const Case cases[] = {
      {"show", "show\n", "", false, true, true},
      {"show, then more", "show\nshow\n", "", false, true, true},
      {"nothing yet", "", "", false, false, false},
      {"half a request", "sho", "", false, false, false},
      {"a request in two pieces", "sho", "w\n", false, true, true},
      {"half a request, then the end", "sho", "", true, true, false},
      {"another request", "shoW\n", "", false, true, false},
      {"16 bytes without a line end", std::string(16, 's'), "", false, true, false},
      {"16 bytes in two pieces", std::string(10, 's'), std::string(6, 's'), false, true, false},
      {"the end at once", "", "", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto lock = InstanceLock::acquire(dir.path() / "kb");
    ASSERT_TRUE(lock && *lock);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir.path() / "kb" / INSTANCE_SOCKET_FILE).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The test connects straight to the socket file and sends its bytes before accepting, so serve
    // finds them already queued.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    // Half-closing the write side is how a case signals the end of input to serve.
    if (c.close_after) ::shutdown(fd, SHUT_WR);
    auto client = InstanceClient::accept((*lock)->listen_fd());
    ASSERT_TRUE(client.has_value());
    int shown = 0;
    if (!c.later.empty()) {
      // A split request must first report not-done; the rest is sent only after that first read.
      ASSERT_FALSE(client->serve([&] { ++shown; }));
      ASSERT_EQ(::send(fd, c.later.data(), c.later.size(), 0),
                static_cast<ssize_t>(c.later.size()));
    }
    EXPECT_EQ(client->serve([&] { ++shown; }), c.done);
    EXPECT_EQ(shown, c.shown ? 1 : 0);
    if (c.shown) {
      // The zeroed buffer leaves room for a terminating zero, so STREQ can check the three-byte
      // answer.
      char answer[8] = {};
      EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 3);
      EXPECT_STREQ(answer, "ok\n");
    }
    ::close(fd);
  }
  // No connection waiting: none accepted.
  TempDir dir;
  auto lock = InstanceLock::acquire(dir.path() / "kb");
  ASSERT_TRUE(lock && *lock);
  // With no connection pending, accept gives no client instead of blocking.
  EXPECT_FALSE(InstanceClient::accept((*lock)->listen_fd()).has_value());
}

}  // namespace
}  // namespace kr
