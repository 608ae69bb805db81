// The idle cost of the whole program family (the program and the web view's processes)
// with the window hidden and both sources restored against idle peers (the simulated
// terminal with its prices frozen, the broker simulator streaming nothing), no chart page.
// The program is the peer build: the shipped program with its clients pointed at the
// peers (tests/app/peer_program_main.cpp).
//   sources_idle [idle_seconds=60] [verbose: per-thread lines]
#include <cstdio>
#include <thread>

#include "app/page_control.hpp"
#include "app/program_peers.hpp"
#include "app/x_window.hpp"
#include "app/xvfb.hpp"
#include "proc_cost.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int idle_s = argc > 1 ? std::atoi(argv[1]) : 60;
  const bool verbose = argc > 2;
  kr::test::Xvfb xvfb;
  kr::test::Peers peers;
  peers.terminal.command({{"cmd", "set"}, {"frozen", true}});
  peers.broker.set({{"minGapMs", 10}, {"tickIntervalMs", 0}});

  kr::test::ProgramWorld world;
  world.env["DISPLAY"] = xvfb.display();
  world.env["KR_TEST_TERMINAL_PORT"] = std::to_string(peers.terminal.port());
  world.env["KR_TEST_BROKER_PORT"] = std::to_string(peers.broker.port);
  world.env["KR_TEST_BROKER_CA"] = peers.broker.ca_file;
  world.env["KR_TEST_CONTROL"] = (world.root / "control.sock").string();
  kr::Config config;
  config.token = std::string(64, 'a');
  kr::UserKey key(world.key_file());
  config.mt5 = *kr::protect_secret(kr::test::mt5_pasted_text(), key);
  config.exness =
      *kr::protect_secret(kr::exness_key_to_json({"", "42", "key-1", kr::test::SIM_SEED}), key);
  if (!kr::save_config(config, world.data_dir())) return 1;

  kr::test::PageControl control(world.root / "control.sock");
  kr::test::ProgramProcess program(KR_PEER_PROGRAM, world, {"--tray"});
  if (!control.accept(60s)) return std::fprintf(stderr, "no window\n"), 1;
  kr::Json status;
  const bool restored = kr::test::eventually(
      [&] {
        status = control.invoke("status");
        if (!status.contains("mt5") || !status["mt5"].is_object() || !status["exness"].is_object())
          return false;
        return status["mt5"].value("markets", 0) > 0 && status["exness"].value("markets", 0) > 0 &&
               status["mt5"].value("state", "") == "ok" &&
               status["exness"].value("state", "") == "ok";
      },
      60s, 20ms);
  if (!restored) {
    std::fprintf(stderr, "not restored: %s\n%s\n", status.dump().c_str(), program.err().c_str());
    return 1;
  }
  kr::test::XClient x(xvfb.display());
  const auto window = x.find("Kestrova Bridge");
  std::printf("restored: MT5 %d markets, Exness %d markets; window %s\n",
              status["mt5"]["markets"].get<int>(), status["exness"]["markets"].get<int>(),
              window && x.viewable(*window) ? "shown" : "hidden");
  std::this_thread::sleep_for(5s);  // the page finishes loading

  const pid_t pid = program.pid();
  peers.terminal.command({{"cmd", "reset"}});
  const auto rest_before = peers.broker.log().size();
  const auto before = kr::bench::sample_family(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const auto after = kr::bench::sample_family(pid);
  const auto terminal = peers.terminal.command({{"cmd", "stats"}});
  const double total = kr::bench::print_idle(before, after, idle_s, verbose);
  std::printf("idle %d s, the whole family: CPU %.0f ms (%.3f %% of one core)\n", idle_s, total,
              total / (idle_s * 10.0));
  std::printf("meanwhile: terminal POSTs %d, broker REST requests %zu\n",
              terminal.value("posts", 0), peers.broker.log().size() - rest_before);
  return 0;
}
