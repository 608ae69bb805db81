// The keyrings the tests need on a private session bus (support/session_bus.hpp): a real
// Secret Service (gnome-keyring-daemon, its keyrings in a home of the test's choosing), one
// that never answers, and one of our own whose prompts wait for the test as a person's
// would. Needs KR_SECRET_SERVICE_TOOL, the path of secret_service_tool.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

#ifndef KR_SECRET_SERVICE_TOOL
#error "KR_SECRET_SERVICE_TOOL must name the secret_service_tool program"
#endif

namespace kr::test {

// gnome-keyring-daemon on `bus`, with its login keyring under `home`
// (home/.local/share/keyrings), made or unlocked with `password` at the start.
class TestKeyring {
 public:
  static constexpr const char* PASSWORD = "login-password";

  TestKeyring(const SessionBus& bus, std::filesystem::path home,
              const std::string& password = PASSWORD)
      : bus_(bus), home_(std::move(home)) {
    // The daemon's control socket and the password stay out of the home, which a test
    // may copy.
    env_ = {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_RUNTIME_DIR", run_.path().string()}};
    write_text(run_ / "password", password);
    auto env = env_;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["PATH"] = "/usr/bin:/bin";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                 "--components=secrets"},
        env, run_ / "daemon.err", ChildProcess::Err::replace, std::filesystem::path(),
        ChildProcess::Streams{.in = run_ / "password", .out = {}});
    ready_ = bus.wait_for_name("org.freedesktop.secrets");
  }

  bool ok() const { return ready_; }
  std::string errors() const { return read_text(run_ / "daemon.err"); }

  bool lock() const { return tool({"lock"}).code == 0; }
  bool unlock(const std::string& password = PASSWORD) const {
    return tool({"unlock", password}).code == 0;
  }

  // The bytes of the program's item, read by libsecret's own command-line tool; nullopt
  // when it finds none (or the keyring is locked).
  std::optional<std::string> item() const {
    auto run = bus_.run({"secret-tool", "lookup", "application", "kestrova-bridge"}, env_);
    if (run.code != 0) return std::nullopt;
    return run.out;
  }

 private:
  SessionBus::Run tool(std::vector<std::string> args) const {
    args.insert(args.begin(), KR_SECRET_SERVICE_TOOL);
    return bus_.run(std::move(args), env_);
  }

  const SessionBus& bus_;
  std::filesystem::path home_;
  TempDir run_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

// A name owner of org.freedesktop.secrets on `bus` that never answers a call.
class SilentSecretService {
 public:
  explicit SilentSecretService(const SessionBus& bus) {
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KR_SECRET_SERVICE_TOOL, "silent"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
        dir_ / "silent.err");
    ready_ = bus.wait_for_name("org.freedesktop.secrets");
  }
  bool ok() const { return ready_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

// A Secret Service of the tests' own on `bus` whose prompts stay up until the test answers
// or dismisses them: without `key` it has no keyring yet (the first store makes one
// through a prompt); with it, its default keyring is locked and holds the program's item
// with those bytes (reading it takes an unlock prompt).
class PromptingSecretService {
 public:
  explicit PromptingSecretService(const SessionBus& bus, const std::optional<std::string>& key = {})
      : bus_(bus) {
    std::vector<std::string> argv{KR_SECRET_SERVICE_TOOL, "prompting"};
    if (key) argv.push_back(hex(*key));
    daemon_ = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
        dir_ / "prompting.err");
    ready_ = bus.wait_for_name("org.freedesktop.secrets");
  }
  bool ok() const { return ready_; }
  std::string errors() const { return read_text(dir_ / "prompting.err"); }

  // The kinds of the prompts on screen now: "create" (a new keyring) or "unlock".
  std::vector<std::string> prompts() const {
    std::istringstream lines(tool("prompts").out);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(lines, line);) kinds.push_back(line);
    return kinds;
  }
  // How many prompts it has shown in all.
  int shown() const { return std::stoi("0" + tool("shown").out); }
  bool answer() const { return tool("answer").code == 0; }
  bool dismiss() const { return tool("dismiss").code == 0; }
  // The program's item's bytes; nullopt when there is none.
  std::optional<std::string> item() const {
    const std::string text = tool("item").out;
    if (text.empty()) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
  }

 private:
  static std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
      const auto c = static_cast<unsigned char>(byte);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }
  SessionBus::Run tool(const char* what) const { return bus_.run({KR_SECRET_SERVICE_TOOL, what}); }

  const SessionBus& bus_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

}  // namespace kr::test
