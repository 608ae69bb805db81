// CPU time and context switches of a process and its threads, from /proc; and its
// children (the web view's processes).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kr::bench {

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

struct ThreadCost {
  std::string name;
  double cpu_ms = 0;
  long switches = 0;  // voluntary + involuntary
};

struct Cost {
  double cpu_ms = 0;                          // the whole process: the sum of its threads
  std::map<std::string, ThreadCost> threads;  // by thread id
};

inline double stat_cpu_ms(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the line (11 and 12 after the name).
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time on the CPU in ms from the scheduler's own count (nanoseconds, so a thread that
// wakes briefly is counted as it is, not by whole clock ticks); -1 when not there.
inline double schedstat_cpu_ms(const std::string& path) {
  std::ifstream in(path);
  double ns = -1;
  if (!(in >> ns)) return -1;
  return ns / 1e6;
}

inline Cost cost_of(pid_t pid) {
  Cost c;
  c.cpu_ms = stat_cpu_ms("/proc/" + std::to_string(pid) + "/stat");
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    ThreadCost t;
    t.cpu_ms = schedstat_cpu_ms(tasks + "/" + e->d_name + "/schedstat");
    if (t.cpu_ms < 0) t.cpu_ms = stat_cpu_ms(tasks + "/" + e->d_name + "/stat");
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    std::ifstream status(tasks + "/" + e->d_name + "/status");
    std::string l;
    while (std::getline(status, l)) {
      if (l.starts_with("voluntary_ctxt_switches:") || l.starts_with("nonvoluntary_ctxt_switches:"))
        t.switches += std::stol(l.substr(l.find(':') + 1));
    }
    c.threads[e->d_name] = t;
  }
  if (d) ::closedir(d);
  // The threads' exact times; a thread that ended between two samples is not counted.
  double threads_ms = 0;
  for (const auto& [tid, t] : c.threads) threads_ms += t.cpu_ms;
  if (!c.threads.empty()) c.cpu_ms = threads_ms;
  return c;
}

// The process and its children, each with its cost now.
using FamilySample = std::vector<std::pair<pid_t, Cost>>;

inline FamilySample sample_family(pid_t pid) {
  FamilySample out{{pid, cost_of(pid)}};
  for (pid_t child : children_of(pid)) out.emplace_back(child, cost_of(child));
  return out;
}

// What one process used between two samples: the threads alive at the second sample,
// counted from the first (a thread started in between from its start).
struct ProcessIdle {
  pid_t pid = 0;
  std::string name;
  double cpu_ms = 0;
  long switches = 0;
  std::vector<ThreadCost> threads;  // the threads that did anything
};

inline std::vector<ProcessIdle> idle_between(const FamilySample& before,
                                             const FamilySample& after) {
  std::vector<ProcessIdle> out;
  for (const auto& [p, c] : after) {
    for (const auto& [q, b] : before) {
      if (p != q) continue;
      ProcessIdle idle;
      idle.pid = p;
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::getline(comm, idle.name);
      for (const auto& [tid, t] : c.threads) {
        auto old = b.threads.find(tid);
        if (old == b.threads.end()) {
          idle.cpu_ms += t.cpu_ms;
          continue;
        }
        idle.cpu_ms += t.cpu_ms - old->second.cpu_ms;
        idle.switches += t.switches - old->second.switches;
        if (t.switches != old->second.switches || t.cpu_ms != old->second.cpu_ms)
          idle.threads.push_back(
              {t.name, t.cpu_ms - old->second.cpu_ms, t.switches - old->second.switches});
      }
      out.push_back(std::move(idle));
    }
  }
  return out;
}

// One line per process alive at both samples (CPU, share of one core, context switches),
// and with `verbose` one per thread that did anything. Gives the family's CPU ms.
inline double print_idle(const std::vector<ProcessIdle>& family, int idle_s, bool verbose) {
  double total = 0;
  for (const auto& p : family) {
    if (verbose) {
      for (const auto& t : p.threads)
        std::printf("    thread %-16s CPU %.0f ms, context switches %ld\n", t.name.c_str(),
                    t.cpu_ms, t.switches);
    }
    total += p.cpu_ms;
    std::printf("idle %d s, %-18s CPU %.0f ms (%.3f %%), context switches %ld\n", idle_s,
                p.name.c_str(), p.cpu_ms, p.cpu_ms / (idle_s * 10.0), p.switches);
  }
  return total;
}

inline double print_idle(const FamilySample& before, const FamilySample& after, int idle_s,
                         bool verbose) {
  return print_idle(idle_between(before, after), idle_s, verbose);
}

}  // namespace kr::bench
