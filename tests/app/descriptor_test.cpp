// The real program under a private X server: the processes it starts (the web engine's)
// hold none of its sockets or files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../server/crowd.hpp"
#include "store/config_store.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test::eventually(done, limit, 50ms);
}

using test::read_text;

// The parent of a process, from /proc/<pid>/stat (the field after the command's ")").
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto ppid = parent_of(pid)) parents[pid] = *ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parents) {
    for (pid_t up = ppid; up > 1;) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
      auto it = parents.find(up);
      if (it == parents.end()) break;
      up = it->second;
    }
  }
  return out;
}

// The targets of a process's descriptors past the standard three ("socket:[123]",
// "/path/file", ...).
std::set<std::string> descriptor_targets(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(entry.path().filename().string()) <= 2) continue;
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

// "socket:[inode]" of every TCP socket in the system.
std::set<std::string> tcp_sockets() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      out.insert("socket:[" + field + "]");
    }
  }
  return out;
}

TEST(ProgramDescriptors, StartedProcessesHoldNoneOfOurs) {
  test::Xvfb xvfb;
  test::ProgramWorld world;
  world.env["DISPLAY"] = xvfb.display();
  test::ProgramProcess program(KR_PROGRAM, world);
  ASSERT_GT(program.pid(), 0);
  const pid_t pid = program.pid();

  // The web engine's processes start once the window loads its page; the listener is
  // up long before.
  std::vector<pid_t> children;
  ASSERT_TRUE(wait_until(
      [&] {
        children = descendants(pid);
        int web = 0;
        for (pid_t c : children)
          if (read_text("/proc/" + std::to_string(c) + "/comm").starts_with("WebKit")) ++web;
        return web >= 2;
      },
      60s))
      << program.err();
  // Our TCP sockets (the chart server's listener among them) and our files in the
  // private world (the instance lock, the settings).
  std::set<std::string> ours;
  int tcp_count = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        ours.clear();
        tcp_count = 0;
        const auto tcp = tcp_sockets();
        for (const auto& target : descriptor_targets(pid)) {
          if (tcp.contains(target)) ++tcp_count;
          if (tcp.contains(target) || target.starts_with(world.root.path().string()))
            ours.insert(target);
        }
        return tcp_count > 0;
      },
      30s))
      << program.err();
  for (pid_t child : children) {
    for (const auto& target : descriptor_targets(child))
      EXPECT_FALSE(ours.contains(target))
          << read_text("/proc/" + std::to_string(child) + "/comm") << " holds " << target;
  }
}

// The soft and hard open-file limits of a process, from /proc/<pid>/limits.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    if (fields >> soft >> hard) return std::pair(soft, hard);
  }
  return std::nullopt;
}

std::size_t descriptor_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Whether a chart page's handshake with the token in `world`'s settings succeeds.
bool page_connects(const test::ProgramWorld& world, std::uint16_t port) {
  const auto config = parse_config(read_text(world.data_dir() / "config.json"));
  if (!config) return false;
  try {
    test::RawClient raw(port);
    raw.send(test::upgrade_request(port, test::page_target(config->token)));
    return raw.receive(test::PATIENCE, "\r\n\r\n").bytes.starts_with("HTTP/1.1 101");
  } catch (const std::exception&) {
    return false;  // not listening yet
  }
}

struct ProgramUnderLimit : test::ProgramProcess {
  ProgramUnderLimit(const test::ProgramWorld& world, const std::string& nofile)
      : ProgramProcess("prlimit", world, {"--nofile=" + nofile, "--", KR_PROGRAM}) {}
};

TEST(ProgramDescriptors, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
  test::Xvfb xvfb;
  test::ProgramWorld world;
  world.env["DISPLAY"] = xvfb.display();
  ProgramUnderLimit program(world, "256:2048");
  std::optional<std::pair<std::string, std::string>> limits;
  ASSERT_TRUE(wait_until(
      [&] {
        limits = open_file_limits(program.pid());
        return limits && limits->first == "2048";
      },
      60s))
      << program.err();
  EXPECT_EQ(limits->second, "2048");
}

TEST(ProgramDescriptors, ACrowdBeyondTheOpenFileLimitEndsNothing) {
  test::Xvfb xvfb;
  test::ProgramWorld world;
  world.env["DISPLAY"] = xvfb.display();
  const std::uint16_t port = test::listener_port();
  world.env["KR_BRIDGE_PORT"] = std::to_string(port);
  ProgramUnderLimit program(world, "256:256");
  const pid_t pid = program.pid();
  ASSERT_TRUE(wait_until([&] { return page_connects(world, port); }, 60s)) << program.err();
  {
    test::Crowd crowd(port, 1000, "idle");
    // The chart server takes what it may (the limit less what it keeps back: 64
    // handshakes, each holding its socket, beside the program's own 20 or so), and the
    // window, the toolkit and the listener go on.
    ASSERT_TRUE(wait_until([&] { return descriptor_count(pid) >= 80; }, 60s)) << program.err();
    EXPECT_TRUE(program.running()) << program.err();
  }
  EXPECT_TRUE(wait_until([&] { return page_connects(world, port); }, 60s)) << program.err();
  EXPECT_TRUE(program.running()) << program.err();
}

}  // namespace
}  // namespace kr
