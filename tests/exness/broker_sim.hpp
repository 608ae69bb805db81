// Starts the broker simulator (tests/peers/exness/broker_sim.mjs) for one test and stops
// it at the end; commands go to its stdin and answers come back on its stdout.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "build_settings.hpp"
#include "core/json.hpp"
#include "exness/exness_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kr::test {

// RFC 8032 test 1 secret; the simulator knows only the public key it derives.
inline constexpr const char* SIM_SEED =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The same key as PKCS#8 version 2 (RFC 5958 OneAsymmetricKey with its public key), and
// one that states the public key of RFC 8032 test 2 instead.
inline constexpr const char* SIM_KEY_PKCS8_V2 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MFECAQEwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "gSEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr const char* SIM_KEY_PKCS8_V2_WRONG_PUBLIC =
    "-----BEGIN PRIVATE KEY-----\n"
    "MFECAQEwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "gSEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n"
    "-----END PRIVATE KEY-----\n";

class BrokerSim {
 public:
  BrokerSim() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = std::string(KR_SOURCE_DIR) + "/tests/peers/exness/broker_sim.mjs";
    const std::string work = dir_.path().string();
    const std::string domain = settings::BROKER_API_DOMAIN;
    std::string node = "node";
    char* argv[] = {node.data(),
                    const_cast<char*>(script.c_str()),
                    const_cast<char*>(work.c_str()),
                    const_cast<char*>(domain.c_str()),
                    const_cast<char*>(SIM_SEED),
                    nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn node");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = read_json();
    if (!ready_.value("ready", false)) throw std::runtime_error("simulator did not start");
    port = static_cast<std::uint16_t>(ready_["port"].get<int>());
    other_host_port = static_cast<std::uint16_t>(ready_["other_host_port"].get<int>());
    rogue_port = static_cast<std::uint16_t>(ready_["rogue_port"].get<int>());
    ca_file = ready_["ca"].get<std::string>();
  }
  ~BrokerSim() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BrokerSim(const BrokerSim&) = delete;
  BrokerSim& operator=(const BrokerSim&) = delete;

  Json command(const Json& cmd) {
    const std::string line = to_json_text(cmd) + "\n";
    std::size_t at = 0;
    while (at < line.size()) {
      const auto n = ::write(to_, line.data() + at, line.size() - at);
      if (n <= 0) throw std::runtime_error("simulator gone");
      at += static_cast<std::size_t>(n);
    }
    return read_json();
  }
  Json set(const Json& state) { return command({{"cmd", "set"}, {"state", state}}); }
  Json log() { return command({{"cmd", "log"}})["log"]; }
  Json connections() { return command({{"cmd", "connections"}})["connections"]; }
  Json upgrades() { return command({{"cmd", "upgrades"}})["upgrades"]; }

  // A TLS context that trusts the simulator's test authority and nothing else.
  std::shared_ptr<boost::asio::ssl::context> tls() const {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    ctx->load_verify_file(ca_file);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    return ctx;
  }

  // Broker host names to 127.0.0.1; anything else does not resolve.
  static net::Resolver resolver() {
    return [](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
      const std::string domain = settings::BROKER_API_DOMAIN;
      if (host == domain || host.ends_with("." + domain) || host == "other.example")
        return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
      return std::nullopt;
    };
  }

  ExnessOptions options(std::uint16_t use_port = 0) const {
    ExnessOptions o;
    o.network.tls = tls();
    o.network.resolver = resolver();
    o.network.port = use_port ? use_port : port;
    return o;
  }

  std::uint16_t port = 0;
  std::uint16_t other_host_port = 0;
  std::uint16_t rogue_port = 0;
  std::string ca_file;

 private:
  Json read_json() {
    std::string line;
    char c = 0;
    while (true) {
      const auto n = ::read(from_, &c, 1);
      if (n <= 0) throw std::runtime_error("simulator gone");
      if (c == '\n') break;
      line.push_back(c);
    }
    auto value = parse_json(line);
    if (!value) throw std::runtime_error("simulator said: " + line);
    return *value;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  Json ready_;
};

}  // namespace kr::test
