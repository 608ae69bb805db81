// The keyrings the tests need on a private session bus (support/session_bus.hpp): a real
// Secret Service (gnome-keyring-daemon, its keyrings in a home of the test's choosing) or
// one that never answers. Needs KR_SECRET_SERVICE_TOOL, the path of secret_service_tool.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace kr::test
