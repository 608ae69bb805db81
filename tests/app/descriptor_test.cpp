// The real program under a private X server: the processes it starts (the web engine's)
// hold none of its sockets or files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "xvfb.hpp"

namespace kr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  test::TempDir root;
  const fs::path home = root / "home", run = root / "run";
  for (const auto& d : {home, run}) {
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> env_text = {
      "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(), "TMPDIR=" + root.path().string(),
      "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1", "DISPLAY=" + xvfb.display(),
      "KR_BRIDGE_PORT=0",  // a port the system chooses
      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KR_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path err = root / "stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, KR_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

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
      << read_text(err);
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
          if (tcp.contains(target) || target.starts_with(root.path().string())) ours.insert(target);
        }
        return tcp_count > 0;
      },
      30s))
      << read_text(err);
  for (pid_t child : children) {
    for (const auto& target : descriptor_targets(child))
      EXPECT_FALSE(ours.contains(target))
          << read_text("/proc/" + std::to_string(child) + "/comm") << " holds " << target;
  }
}

}  // namespace
}  // namespace kr
