// A child process whose standard input and output are pipes to the test: it is driven by
// lines written to it and answers in lines.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kr::test {

struct PipedChild {
  pid_t pid = -1;
  FILE* to_child = nullptr;    // its standard input
  FILE* from_child = nullptr;  // its standard output
};

// Starts `argv` (argv[0] a path) with the test's environment; throws when it cannot.
inline PipedChild spawn_piped(std::vector<std::string> argv) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  PipedChild child;
  const int rc = ::posix_spawn(&child.pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  child.to_child = ::fdopen(in[1], "w");
  child.from_child = ::fdopen(out[0], "r");
  return child;
}

}  // namespace kr::test
