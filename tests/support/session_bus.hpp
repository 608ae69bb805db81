// Private session buses for the tests of the login keyring: each test makes its own bus
// (a dbus-daemon on a socket in a folder of its own, with no services to start), and on
// it a real Secret Service (gnome-keyring-daemon, its keyrings in a home of the test's
// choosing) or one that never answers. Nothing here reaches the user's own session.
// Needs KR_SECRET_SERVICE_TOOL, the path of secret_service_tool.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#ifndef KR_SECRET_SERVICE_TOOL
#error "KR_SECRET_SERVICE_TOOL must name the secret_service_tool program"
#endif

namespace kr::test {

class SessionBus {
 public:
  SessionBus() {
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    write_text(
        dir_ / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
            address_ +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                 "--nofork", "--nopidfile"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_ / "bus.err");
    ready_ = eventually([&] { return std::filesystem::exists(socket) || !daemon_->running(); }) &&
             daemon_->running();
  }

  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }
  std::string errors() const { return read_text(dir_ / "bus.err"); }

  // Runs `argv` on this bus with `env` added; its exit code (nullopt: still running
  // after PATIENCE) and its output.
  struct Run {
    std::optional<int> code;
    std::string out;
  };
  Run run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) const {
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    env.emplace("PATH", "/usr/bin:/bin");
    const auto out = dir_ / ("run-" + std::to_string(++runs_) + ".out");
    ChildProcess child(std::move(argv), env, dir_ / "run.err", ChildProcess::Err::append, {},
                       {.in = {}, .out = out});
    Run result;
    result.code = child.wait(PATIENCE);
    result.out = read_text(out);
    return result;
  }

  // Waits until someone owns `name` on the bus.
  bool wait_for_name(const std::string& name) const {
    return run({"gdbus", "wait", "--session", "--timeout", "60", name}).code == 0;
  }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
  mutable int runs_ = 0;
};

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
