// The connection crowd (connection_crowd.cpp) as a child process: started against a
// port, asked how many connections it has made, ended with its stdin.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "support/piped_child.hpp"

namespace kr::test {

class Crowd {
 public:
  // `kind` as connection_crowd.cpp names them ("idle", "silent", "dribble", ...).
  Crowd(std::uint16_t port, std::size_t count, const std::string& kind) {
    auto child =
        spawn_piped({KR_CONNECTION_CROWD, std::to_string(port), std::to_string(count), kind});
    pid_ = child.pid;
    to_ = child.to_child;
    from_ = child.from_child;
    if (line() != "ready") throw std::runtime_error("the crowd did not start");
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { end(); }

  // The connections made so far.
  std::size_t made() {
    std::fputs("stats\n", to_);
    std::fflush(to_);
    std::size_t made = 0;
    if (std::sscanf(line().c_str(), "%zu", &made) != 1)
      throw std::runtime_error("the crowd did not answer");
    return made;
  }

  // Closes every connection and waits for the process to end.
  void end() {
    if (to_) std::fclose(to_);
    to_ = nullptr;
    if (from_) std::fclose(from_);
    from_ = nullptr;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string line() {
    char buf[64];
    if (!std::fgets(buf, sizeof buf, from_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace kr::test
