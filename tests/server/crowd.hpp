// The connection crowd (connection_crowd.cpp) as a child process: started against a
// port, asked how many of its connections the server dropped, ended with its stdin.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kr::test {

class Crowd {
 public:
  enum class Kind { idle, dribble };

  Crowd(std::uint16_t port, std::size_t count, Kind kind) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> argv = {KR_CONNECTION_CROWD, std::to_string(port),
                                     std::to_string(count),
                                     kind == Kind::idle ? "idle" : "dribble"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (rc != 0 || line() != "ready") throw std::runtime_error("the crowd did not start");
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { end(); }

  // How many of its connections the server has closed so far.
  std::size_t dropped() {
    std::fputs("dropped\n", to_);
    std::fflush(to_);
    return std::stoul(line());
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
