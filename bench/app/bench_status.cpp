// The cost of the status command that the setup page asks for every 1.5 s, on the main
// thread: both sources registered (the real MT5 and Exness sources, no network) and 50
// chart pages connected.
//   bench_status [--benchmark_repetitions=N ...]
// BM_StatusRecord: the record alone (registry snapshot, market map, language, listener,
//   pages, both sources' status texts).
// BM_StatusCommand: the command as the handler runs it, with the start-at-login check
//   (reads /proc/self/exe and the autostart entry).
// BM_StatusCall: the whole call on the program's side of the channel: the page's message
//   text through the shell's checks to the handler, and the answer written as JSON text.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "exness/exness_source.hpp"
#include "mt5/mt5_source.hpp"
#include "server/page_list.hpp"
#include "shell/command_bridge.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kr;

class NoShell final : public DesktopShell {
 public:
  Result<void> build(ShellLaunch) override { return {}; }
  void run() override {}
  void show_message(std::string_view) override {}
  void open(std::string_view) override {}
  void open_chart() override {}
  void rebuild_tray_menu() override {}
  [[noreturn]] void quit() override { std::abort(); }
  void post_to_main(std::function<void()> task) override { task(); }
};

struct World {
  test::TempDir home;
  AppStateHandle app;
  NoShell shell;
  CommandContext context;

  World() {
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    StartEnv env;
    env.data_dir = home / "data";
    Config config;
    config.token = std::string(64, 'f');
    app = build_app_state(env, config);
    auto client = Mt5Client::create("http://127.0.0.1:22346/mcp", "key-0123456789abcdefgh");
    auto mt5 = Mt5Source::create(std::move(*client));
    app->mt5_source.set(mt5);
    register_mt5_source(*app, mt5, 63, true);
    register_exness_source(*app, ExnessSource::create("https://api.exness.com", "42", "k", "p"), 3);
    for (int i = 0; i < 50; ++i)
      (void)join_page(*app->bridge->pages, std::make_shared<PageQueue>());
    context.app = [this] { return app; };
    context.shell = &shell;
    context.commands = std::make_shared<Commands>(default_source_factory());
    context.pool = std::make_shared<TaskPool>(1);
    // Start at login on, so the check reads and compares a real entry.
    (void)context.commands->autostart(true);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_StatusRecord(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(status(*w.app));
}
BENCHMARK(BM_StatusRecord);

void BM_StatusCommand(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.context.commands->status_command(*w.app));
}
BENCHMARK(BM_StatusCommand);

void BM_StatusCall(benchmark::State& state) {
  auto& w = world();
  const ShellConfig config = shell_context();
  const CallOrigin origin{SETUP_WINDOW_LABEL, true, SETUP_URL};
  const CommandHandler handler = make_command_handler(w.context);
  std::string answer;
  for (auto _ : state) {
    dispatch_call(config, origin, R"({"cmd":"status","args":{}})", handler,
                  [&](Result<Json> r) { answer = to_json_text(*r); });
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_StatusCall);

}  // namespace

BENCHMARK_MAIN();
