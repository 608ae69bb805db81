// Measures the desktop program from outside, under a private X server:
//   1. exec to the chart server accepting TCP connections (and, for where the time goes,
//      exec to the event loop answering on the instance socket), median of N runs;
//   2. CPU time and context switches over an idle period with nothing connected and
//      nothing changing (the page's 1.5 s status refresh running), first with the window
//      shown, then with it closed, per process (the program, the web view's web and
//      network processes) and per thread; medians of M runs.
//   For the first figure it also splits the main thread's time up to that point (from
//   /proc/PID/schedstat): on a CPU, waiting in the run queue for one, and the rest
//   (blocked: disk, page faults served from disk, locks).
// Usage: desktop_figures [runs=7] [idle_seconds=60] [idle_runs=1] [v: per-thread lines]
//                        [program...]
//   With several programs (say, two builds) their runs take turns, so each figure of one
//   is measured beside the other's under the same load; the default is this build's.
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/x_window.hpp"
#include "app/xvfb.hpp"
#include "platform/instance_lock.hpp"
#include "proc_cost.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using kr::test::free_port;

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

struct World {
  kr::test::TempDir root;
  std::vector<std::string> env;
  std::filesystem::path run = root / "run";
  World(const std::string& display, std::uint16_t port) {
    std::filesystem::create_directory(root / "home");
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    env = {"HOME=" + (root / "home").string(),
           "XDG_RUNTIME_DIR=" + run.string(),
           "TMPDIR=" + root.path().string(),
           "PATH=/usr/bin:/bin",
           "NO_AT_BRIDGE=1",
           "DISPLAY=" + display,
           "KR_BRIDGE_PORT=" + std::to_string(port)};
  }
};

pid_t spawn(World& world, std::string program) {
  std::vector<char*> envp;
  for (auto& e : world.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The main thread's time on a CPU and waiting for one, in ms (schedstat's first two
// fields, ns).
struct Sched {
  double run_ms = 0, wait_ms = 0;
};
Sched main_thread_sched(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double run = 0, wait = 0;
  in >> run >> wait;
  return {run / 1e6, wait / 1e6};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct StartFigures {
  std::vector<double> to_server, to_loop, on_cpu, in_queue;
};

void measure_start(const kr::test::Xvfb& xvfb, const std::string& program, StartFigures& f) {
  const auto port = free_port();
  World world(xvfb.display(), port);
  const auto start = Clock::now();
  const pid_t pid = spawn(world, program);
  while (!can_connect(port) && Clock::now() - start < 30s) std::this_thread::sleep_for(200us);
  f.to_server.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  const auto sched = main_thread_sched(pid);
  f.on_cpu.push_back(sched.run_ms);
  f.in_queue.push_back(sched.wait_ms);
  while (!kr::send_show_request(world.run / "kestrova-bridge", 1000ms) &&
         Clock::now() - start < 30s)
    std::this_thread::sleep_for(1ms);
  f.to_loop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  stop(pid);
}

void print_start(const std::string& program, int runs, const StartFigures& f) {
  std::printf("%s\n", program.c_str());
  std::printf("exec -> chart server accepting: median %.1f ms over %d runs (min %.1f, max %.1f)\n",
              median(f.to_server), runs, *std::min_element(f.to_server.begin(), f.to_server.end()),
              *std::max_element(f.to_server.begin(), f.to_server.end()));
  std::printf(
      "  main thread up to then, medians: on a CPU %.1f ms, waiting for a CPU %.1f ms, the rest "
      "%.1f ms\n",
      median(f.on_cpu), median(f.in_queue),
      median(f.to_server) - median(f.on_cpu) - median(f.in_queue));
  std::printf("exec -> event loop answering (window built): median %.1f ms; ratio %.2f\n",
              median(f.to_loop), median(f.to_loop) / median(f.to_server));
}

// Shares of one core, in %, over one idle period.
struct IdleShare {
  double family = 0, program = 0, web = 0, network = 0;
};
struct IdleFigures {
  std::vector<IdleShare> shown, closed;
};

IdleShare idle_period(pid_t pid, int idle_s, bool verbose, const char* what,
                      const std::string& program) {
  const auto before = kr::bench::sample_family(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const auto family = kr::bench::idle_between(before, kr::bench::sample_family(pid));
  std::printf("%s, window %s\n", program.c_str(), what);
  kr::bench::print_idle(family, idle_s, verbose);
  IdleShare share;
  for (const auto& p : family) {
    const double percent = p.cpu_ms / (idle_s * 10.0);
    share.family += percent;
    if (p.pid == pid)
      share.program += percent;
    else if (p.name.starts_with("WebKitNetwork"))
      share.network += percent;
    else
      share.web += percent;
  }
  return share;
}

// Idle, no page connected, nothing to show but the page's own refresh: the window shown,
// then closed (hidden).
void measure_idle(const kr::test::Xvfb& xvfb, const std::string& program, int idle_s, bool verbose,
                  IdleFigures& f) {
  const auto port = free_port();
  World world(xvfb.display(), port);
  const pid_t pid = spawn(world, program);
  while (!kr::send_show_request(world.run / "kestrova-bridge", 1000ms))
    std::this_thread::sleep_for(10ms);
  kr::test::XClient x(xvfb.display());
  std::optional<Window> w;
  while (!(w = x.find("Kestrova Bridge")) || !x.viewable(*w)) std::this_thread::sleep_for(10ms);
  // The page loads, paints and settles (its first collections and memory checks) before
  // the idle state is measured.
  std::this_thread::sleep_for(30s);
  f.shown.push_back(idle_period(pid, idle_s, verbose, "shown", program));

  x.request_close(*w);
  while (x.viewable(*w)) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(2s);
  f.closed.push_back(idle_period(pid, idle_s, verbose, "closed", program));
  stop(pid);
}

void print_idle_medians(const std::string& program, int idle_s, const IdleFigures& f) {
  auto line = [&](const char* what, const std::vector<IdleShare>& runs) {
    auto of = [&](double IdleShare::*field) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.*field);
      return median(v);
    };
    std::printf(
        "idle %d s, window %s, medians of %zu runs: the family %.3f %% of one core; the program "
        "%.3f %%, web process %.3f %%, network process %.3f %%\n",
        idle_s, what, runs.size(), of(&IdleShare::family), of(&IdleShare::program),
        of(&IdleShare::web), of(&IdleShare::network));
  };
  std::printf("%s\n", program.c_str());
  line("shown", f.shown);
  line("closed", f.closed);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 60;
  int idle_runs = 1;
  bool verbose = false;
  std::vector<std::string> programs;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "v")
      verbose = true;
    else if (!arg.empty() &&
             std::all_of(arg.begin(), arg.end(), [](unsigned char c) { return std::isdigit(c); }))
      idle_runs = std::atoi(argv[i]);
    else
      programs.emplace_back(arg);
  }
  if (programs.empty()) programs.emplace_back(KR_PROGRAM);
  kr::test::Xvfb xvfb;

  std::vector<StartFigures> figures(programs.size());
  for (int i = 0; i < runs; ++i)
    for (std::size_t p = 0; p < programs.size(); ++p) measure_start(xvfb, programs[p], figures[p]);
  for (std::size_t p = 0; p < programs.size(); ++p) print_start(programs[p], runs, figures[p]);
  std::vector<IdleFigures> idle(programs.size());
  for (int i = 0; i < idle_runs; ++i)
    for (std::size_t p = 0; p < programs.size(); ++p)
      measure_idle(xvfb, programs[p], idle_s, verbose, idle[p]);
  for (std::size_t p = 0; p < programs.size(); ++p)
    print_idle_medians(programs[p], idle_s, idle[p]);
  return 0;
}
