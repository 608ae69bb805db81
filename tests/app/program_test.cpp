// The real program as a separate process: start-up, single instance and the chart
// server, each run with its own HOME, XDG folders and (where it needs one) X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <map>

#include "app/startup.hpp"
#include "build_settings.hpp"
#include "platform/instance_lock.hpp"
#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/wait.hpp"
#include "x_window.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
using test::PATIENCE;

// A window and its page drawn by a sanitizer build on a loaded machine take long; every
// wait here ends as soon as what it waits for is there.
constexpr auto SCREEN_PATIENCE = 3 * PATIENCE;

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = SCREEN_PATIENCE) {
  return test::eventually(done, limit, 20ms);
}

using World = test::ProgramWorld;

// The program, started in `world`.
struct Program : test::ProgramProcess {
  explicit Program(const World& world, std::vector<std::string> args = {})
      : ProgramProcess(KR_PROGRAM, world, std::move(args)) {}
};

// The program started where memfd_create is refused.
struct ProgramWithoutMemfd : test::ProgramProcess {
  explicit ProgramWithoutMemfd(const World& world)
      : ProgramProcess(KR_WITHOUT_MEMFD, world, {KR_PROGRAM}) {}
};

// A start-up whose shell cannot be built.
struct UnbuiltShellProgram : test::ProgramProcess {
  explicit UnbuiltShellProgram(const World& world)
      : ProgramProcess(KR_UNBUILT_SHELL_PROGRAM, world) {}
};

const std::string NO_DISPLAY_MESSAGE =
    std::string(CANNOT_START_MESSAGE) + "cannot open the display\n";

// Holds the instance lock in `dir` for the test, as a running instance whose socket
// nobody serves would.
struct HeldLock {
  explicit HeldLock(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { ::close(fd); }
  int fd = -1;
  bool held = false;
};

// Without XDG_RUNTIME_DIR the lock lives in the cache folder.
std::filesystem::path cache_lock_dir(const World& world) {
  return world.home / ".cache/kestrova-bridge";
}

// A folder whose instance socket's path would not fit in a Unix socket name.
std::filesystem::path deep_folder(const World& world) {
  const auto deep = world.root / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  return deep;
}

// Every file and folder under `dir` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> tree(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISSOCK(st.st_mode)) continue;
    out[e.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                              st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// What the program may write: its data, key and autostart folders, its lock folder (and
// the one in the cache folder), the current folder and the temporary one. Not the
// libraries' caches and runtime files, which a running instance's web process may still
// be filling (the shader cache).
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> own_files(const World& world) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& dir : {world.data_dir(), world.key_file().parent_path(), world.home / ".config",
                          world.lock_dir(), cache_lock_dir(world), world.tmp, world.cwd}) {
    if (!std::filesystem::exists(dir)) continue;
    out[dir.string()] = {};
    out.merge(tree(dir));
  }
  return out;
}

// Whether process `pid` holds a socket listening on 127.0.0.1:`port`: what answers there
// is the program, not someone else.
bool listens_on(pid_t pid, std::uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port));
  std::vector<std::string> sockets;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    char local[64] = {}, state[8] = {};
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state,
                    &inode) != 3)
      continue;
    if (std::string_view(local) == want && std::string_view(state) == "0A")
      sockets.push_back("socket:[" + std::to_string(inode) + "]");
  }
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && std::ranges::find(sockets, target.string()) != sockets.end()) return true;
  }
  return false;
}

// ---- without a display ----

TEST(Program, WithoutADisplayStartUpRunsAndEndsWithTheMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> kr_dir;  // nullopt: unset
    std::string where;                  // "default", "cwd" or "custom"
  };
  const Case cases[] = {
      {"default data folder", std::nullopt, "default"},
      {"empty KR_BRIDGE_DIR: the current directory", std::string(), "cwd"},
      {"KR_BRIDGE_DIR as given", std::string("custom"), "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    std::filesystem::path expected = world.data_dir();
    if (c.where == "cwd") {
      world.env["KR_BRIDGE_DIR"] = "";
      expected = world.cwd;
    } else if (c.where == "custom") {
      world.env["KR_BRIDGE_DIR"] = (world.root / "custom").string();
      expected = world.root / "custom";
    }
    Program program(world);
    ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0)) << program.err();
    EXPECT_NE(program.err().find("Kestrova Bridge không mở được / could not start: "),
              std::string::npos)
        << program.err();
    const auto config = parse_config(test::read_text(expected / "config.json"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->token.size(), 64u);
    EXPECT_EQ(config->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(expected / "config.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The token is never written to the error stream.
    EXPECT_EQ(program.err().find(config->token), std::string::npos);
    EXPECT_EQ(program.err().find("data folder"), std::string::npos) << program.err();
  }
}

// A data folder that cannot hold the settings is named at start, with why; start-up goes on
// with empty settings and a new token, as for any unreadable file.
TEST(Program, AnUnusableDataFolderIsNamedAtStart) {
  struct Case {
    const char* name;
    std::string dir;  // under the world's root
    std::string reason;
  };
  const Case cases[] = {
      {"a file", "file", "Not a directory (os error 20)"},
      {"a folder under a file", "file/data", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    test::write_text(world.root / "file", "not a folder");
    world.env["KR_BRIDGE_DIR"] = (world.root / c.dir).string();
    Program program(world);
    ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0)) << program.err();
    EXPECT_NE(
        program.err().find("kestrova-bridge: the data folder " + (world.root / c.dir).string() +
                           " cannot be used: " + c.reason + "\n"),
        std::string::npos)
        << program.err();
    EXPECT_EQ(test::read_text(world.root / "file"), "not a folder");
  }
}

// Without a runtime folder the lock no longer lives in the shared temporary folder, and the
// lock alone decides who runs: a squatted old place, a long temporary folder or a socket
// that cannot be made never look like another instance.
TEST(Program, WithoutARuntimeFolderTheLockAloneDecides) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
  };
  const Case cases[] = {
      {"the old folder in the temporary folder made first by someone else",
       [](World& w) {
         const auto old = w.tmp / ("kestrova-bridge-" + std::to_string(::geteuid()));
         std::filesystem::create_directory(old);
         std::filesystem::permissions(old, std::filesystem::perms::all);
         (void)::chown(old.c_str(), 65534, 65534);  // another user's, where the test may
       }},
      {"a temporary folder too deep for a socket name",
       [](World& w) { w.env["TMPDIR"] = deep_folder(w).string(); }},
      {"a cache folder too deep for a socket name: no socket",
       [](World& w) { w.env["XDG_CACHE_HOME"] = deep_folder(w).string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.env.erase("XDG_RUNTIME_DIR");
    c.arrange(world);
    Program program(world);
    ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0)) << program.err();
    EXPECT_EQ(program.err(), NO_DISPLAY_MESSAGE);
    EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "config.json"));
  }
  // The default place: the user's own private folder in ~/.cache.
  World world;
  world.env.erase("XDG_RUNTIME_DIR");
  Program program(world);
  ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0)) << program.err();
  struct stat st {};
  ASSERT_EQ(::stat(cache_lock_dir(world).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(cache_lock_dir(world) / "instance.lock"));
}

TEST(Program, LockHeldButNobodyAnswersShowsTheAlreadyRunningMessage) {
  World world;
  const HeldLock lock(world.lock_dir());
  ASSERT_TRUE(lock.held);
  const auto before = tree(world.root.path());

  Program program(world);
  ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0));
  EXPECT_EQ(program.err(), std::string(ALREADY_RUNNING_MESSAGE) + "\n");
  auto after = tree(world.root.path());
  after.erase((world.root / "stderr-1.txt").string());
  for (auto it = after.begin(); it != after.end();)
    it = it->first.find("/stderr-") != std::string::npos ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before);  // no settings read or written, nothing created
  EXPECT_FALSE(std::filesystem::exists(world.data_dir()));
}

// The shell is part of the program: nothing of it needs in-memory files, and a second
// start says only that the program runs.
TEST(Program, RunsWhereInMemoryFilesAreRefused) {
  {
    World world;
    ProgramWithoutMemfd program(world);
    ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0)) << program.err();
    EXPECT_EQ(program.err(), NO_DISPLAY_MESSAGE);
  }
  World world;
  const HeldLock lock(world.lock_dir());
  ASSERT_TRUE(lock.held);
  ProgramWithoutMemfd second(world);
  ASSERT_EQ(second.wait(PATIENCE), std::optional<int>(0)) << second.err();
  EXPECT_EQ(second.err(), std::string(ALREADY_RUNNING_MESSAGE) + "\n");
}

TEST(Program, AShellThatCannotBeBuiltWithoutADisplay) {
  World world;
  UnbuiltShellProgram program(world);
  ASSERT_EQ(program.wait(PATIENCE), std::optional<int>(0)) << program.err();
  EXPECT_EQ(program.err(), std::string(CANNOT_START_MESSAGE) + "the test shell is never built\n");
}

// ---- under a private X server ----

class ProgramOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    world.env["DISPLAY"] = xvfb.display();
    // A session bus of the world's own, so that the test X server's tray shows the icon.
    ASSERT_TRUE(bus.ok()) << bus.errors();
    world.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    ASSERT_TRUE(x.ok());
  }
  // Waits until the running program's event loop answers (its window is shown then).
  bool wait_ready() {
    return wait_until([&] { return send_show_request(world.lock_dir(), 5000ms); }, SCREEN_PATIENCE);
  }
  // A start-up message box waits for the user; closing it ends the program with code 0.
  void answer_message_box(test::ProgramProcess& program) {
    const auto box = wait_window();
    ASSERT_TRUE(box.has_value()) << program.err();
    EXPECT_TRUE(program.running());
    ASSERT_TRUE(x.request_close(*box));
    EXPECT_EQ(program.wait(PATIENCE), std::optional<int>(0));
  }
  std::optional<Window> wait_window() {
    std::optional<Window> w;
    wait_until([&] { return (w = x.find("Kestrova Bridge")) && x.viewable(*w); }, SCREEN_PATIENCE);
    return w;
  }

  test::Xvfb xvfb;
  World world;
  test::SessionBus bus;
  test::XClient x{xvfb.display()};
};

TEST_F(ProgramOnDisplay, SecondStartShowsTheRunningWindowAndTouchesNothing) {
  Program first(world);
  ASSERT_TRUE(wait_ready()) << first.err();
  const auto window = wait_window();
  ASSERT_TRUE(window.has_value());

  // The close button hides the window; the program keeps running, and so answers the
  // second start.
  ASSERT_TRUE(x.request_close(*window));
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*window); }));

  const auto before = own_files(world);
  Program second(world);
  ASSERT_EQ(second.wait(PATIENCE), std::optional<int>(0)) << second.err();
  EXPECT_TRUE(wait_until([&] { return x.viewable(*window); }));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(own_files(world), before);
  EXPECT_EQ(second.err().find("already running"), std::string::npos) << second.err();
}

TEST_F(ProgramOnDisplay, LockHeldButNobodyAnswersShowsTheMessageBox) {
  const HeldLock lock(world.lock_dir());
  ASSERT_TRUE(lock.held);
  Program program(world);
  answer_message_box(program);
  EXPECT_FALSE(std::filesystem::exists(world.data_dir()));
}

TEST_F(ProgramOnDisplay, RunsWhereInMemoryFilesAreRefused) {
  ProgramWithoutMemfd program(world);
  ASSERT_TRUE(wait_ready()) << program.err();
  EXPECT_TRUE(wait_window().has_value());
}

TEST_F(ProgramOnDisplay, AShellThatCannotBeBuiltShowsTheMessageBox) {
  UnbuiltShellProgram program(world);
  answer_message_box(program);
  EXPECT_EQ(program.err(), "");
}

// An instance without a socket runs all the same; a second start finds nobody to ask and
// says that the program runs.
TEST_F(ProgramOnDisplay, AnInstanceWithoutASocketStillRuns) {
  world.env.erase("XDG_RUNTIME_DIR");
  world.env["XDG_CACHE_HOME"] = deep_folder(world).string();
  Program first(world);
  ASSERT_TRUE(wait_window().has_value()) << first.err();
  world.env.erase("DISPLAY");
  Program second(world);
  ASSERT_EQ(second.wait(PATIENCE), std::optional<int>(0)) << second.err();
  EXPECT_EQ(second.err(), std::string(ALREADY_RUNNING_MESSAGE) + "\n");
  EXPECT_TRUE(first.running());
}

TEST_F(ProgramOnDisplay, ShowsTheDarkSetupPage) {
  // "--tray" without any saved key: the window is shown all the same.
  Program program(world, {"--tray"});
  ASSERT_TRUE(wait_ready()) << program.err();
  const auto window = wait_window();
  ASSERT_TRUE(window.has_value());
  // The page background beside the column, and the first card's background in its right
  // padding, below the header that the page script fills.
  EXPECT_TRUE(wait_until([&] { return x.pixel(*window, 3, 3) == 0x131722ul; }));
  EXPECT_TRUE(wait_until([&] { return x.pixel(*window, 662, 250) == 0x1e222dul; }));
  const std::string png = std::string(KR_TEST_OUTPUT_DIR) + "/program-window.png";
  const std::string command = "DISPLAY=" + xvfb.display() + " /usr/bin/import -window " +
                              std::to_string(*window) + " " + png;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(ProgramOnDisplay, ChartServerAnswersWithTheTokenFromConfig) {
  const std::uint16_t port = test::listener_port();
  world.env["KR_BRIDGE_PORT"] = std::to_string(port);
  Program program(world);
  ASSERT_TRUE(wait_ready()) << program.err();
  ASSERT_TRUE(wait_until([&] { return listens_on(program.pid(), port); })) << program.err();
  const auto config = parse_config(test::read_text(world.data_dir() / "config.json"));
  ASSERT_TRUE(config.has_value());

  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  // One WebSocket opening handshake as a chart page makes it; the error it ends with.
  auto handshake = [&](const std::string& token) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws::stream<boost::asio::ip::tcp::socket> stream(std::move(socket));
    stream.set_option(ws::stream_base::decorator([](ws::request_type& req) {
      req.set(beast::http::field::origin, settings::CHART_ORIGIN);
    }));
    stream.handshake("127.0.0.1:" + std::to_string(port), "/v1?t=" + token, ec);
    return ec;
  };
  EXPECT_FALSE(handshake(config->token));

  // With the window closed the server keeps serving.
  const auto window = wait_window();
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(x.request_close(*window));
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*window); }));
  EXPECT_FALSE(handshake(config->token));
  std::string wrong = config->token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(handshake(wrong));  // refused: 403
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace kr
