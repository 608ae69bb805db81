// The simulated MT5 terminal (tests/peers/mt5/terminal.mjs) as a child process: started
// on 127.0.0.1 with a free port, driven by JSON lines on its stdin, stopped at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/piped_child.hpp"
#include "support/wait.hpp"

namespace kr::test {

class NodeTerminal {
 public:
  explicit NodeTerminal(std::vector<std::string> args) {
    std::vector<std::string> argv = {KR_NODE,
                                     std::string(KR_SOURCE_DIR) + "/tests/peers/mt5/terminal.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = spawn_piped(std::move(argv));
    pid_ = child.pid;
    to_child_ = child.to_child;
    from_child_ = child.from_child;
    const Json hello = read_line();
    port_ = hello.at("port").get<std::uint16_t>();
  }

  ~NodeTerminal() {
    if (to_child_) std::fclose(to_child_);  // the terminal ends when its stdin closes
    if (eventually([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                   std::chrono::seconds(2), std::chrono::milliseconds(20)))
      pid_ = 0;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_child_) std::fclose(from_child_);
  }

  NodeTerminal(const NodeTerminal&) = delete;
  NodeTerminal& operator=(const NodeTerminal&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  Json command(const Json& c) {
    const std::string line = to_json_text(c) + "\n";
    std::fwrite(line.data(), 1, line.size(), to_child_);
    std::fflush(to_child_);
    return read_line();
  }

  // How many times the terminal ran this tool since the last reset.
  int calls(const std::string& tool) {
    const Json s = command({{"cmd", "stats"}});
    return s["calls"].contains(tool) ? s["calls"][tool].get<int>() : 0;
  }

 private:
  Json read_line() {
    std::string line;
    for (int c = std::fgetc(from_child_); c != EOF && c != '\n'; c = std::fgetc(from_child_)) {
      line.push_back(static_cast<char>(c));
    }
    auto value = parse_json(line);
    if (!value) throw std::runtime_error("terminal said: " + line);
    return *value;
  }

  pid_t pid_ = 0;
  FILE* to_child_ = nullptr;
  FILE* from_child_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace kr::test
