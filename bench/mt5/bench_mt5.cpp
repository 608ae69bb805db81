// Bridge CPU per request against the simulated terminal: a 5,000-bar H1 history with the
// open bar folded from one-minute bars, as a page's "klines" gets it, and one quote pass
// for 50 wanted symbols. The time reported is the calling thread's CPU time (the HTTP
// exchange runs on it), so the terminal's own work is not counted. Also the parse of
// large pasted texts.
#include <benchmark/benchmark.h>
#include <time.h>

#include "mt5/mcp_answer.hpp"
#include "mt5/mt5_credentials.hpp"
#include "mt5/mt5_poll.hpp"
#include "mt5/mt5_source.hpp"
#include "mt5/node_terminal.hpp"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

const char* const KEY = "bench-key-0123456789abcdef";

struct Fixture {
  kr::test::NodeTerminal terminal{{"--key", KEY, "--mode", "json"}};
  std::shared_ptr<kr::Mt5Source> source =
      kr::Mt5Source::create(std::move(*kr::Mt5Client::create(terminal.url(), KEY)));
  Fixture() {
    terminal.command({{"cmd", "set"}, {"omit_open_bar", true}});
    (void)source->server_time_offset();  // cached for the runs
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The request as a page's "klines" gets it: the bars' JSON text.
void BM_History5000H1WithFold(benchmark::State& state) {
  auto& f = fixture();
  const kr::MarketEntry entry{"MT5:EURUSD", "mt5", "EURUSD"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    auto result = f.source->history(entry, 3600, std::nullopt, 5000);
    state.SetIterationTime(thread_cpu_seconds() - t0);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    bytes = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_PollPass50Symbols(benchmark::State& state) {
  auto& f = fixture();
  auto markets = f.source->symbols();
  if (!markets || markets->size() < 50) {
    state.SkipWithError("not enough markets");
    return;
  }
  std::set<std::string> keys;
  for (std::size_t i = 0; i < 50; ++i) keys.insert((*markets)[i].key);
  std::size_t quotes = 0;
  for (auto _ : state) {
    kr::LastSent last_sent;  // every price counts as changed: the full broadcast cost
    const double t0 = thread_cpu_seconds();
    kr::run_mt5_poll_pass(*f.source, keys, last_sent, [&](const kr::Quote& q) {
      benchmark::DoNotOptimize(q);
      ++quotes;
    });
    state.SetIterationTime(thread_cpu_seconds() - t0);
  }
  state.counters["quotes_per_pass"] =
      benchmark::Counter(static_cast<double>(quotes), benchmark::Counter::kAvgIterations);
}

// Where the history time goes: the same 5,000-bar answer decoded stage by stage, with no
// HTTP. Stage 0, the JSON-RPC message read down to the tool's text; 1, the text read into
// bars; 2, the bars' JSON text.
void BM_HistoryDecodeStages(benchmark::State& state) {
  auto& f = fixture();
  const kr::Json args = {{"datetime_from", "2000-01-01T00:00:00"},
                         {"datetime_to", "2100-01-01T00:00:00"},
                         {"limit", 5000},
                         {"period", "H1"},
                         {"symbol", "EURUSD"}};
  auto value = f.source->call_tool("get_chart_history", args);
  if (!value) {
    state.SkipWithError("no history");
    return;
  }
  const std::string text = kr::to_json_text(*value);
  const kr::Json message = {{"id", 2},
                            {"jsonrpc", "2.0"},
                            {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  const std::string wire = kr::to_json_text(message);
  const std::vector<kr::Bar> bars = kr::read_chart_history(text)->bars;
  const int stage = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    switch (stage) {
      case 0:
        benchmark::DoNotOptimize(kr::read_mcp_answer(wire, false, 2));
        break;
      case 1:
        benchmark::DoNotOptimize(kr::read_chart_history(text));
        break;
      default:
        benchmark::DoNotOptimize(kr::bars_to_json(bars));
        break;
    }
    state.SetIterationTime(thread_cpu_seconds() - t0);
  }
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

// Large pastes into the MT5 box: 0, 10 MB of white space between the address and its key;
// 1, 1.4 MB of accepted addresses without a key of their own, each followed by another
// port's address and key, the good pair last.
void BM_ParseLargePaste(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:22346/mcp";
  std::string text;
  if (state.range(0) == 0) {
    text = "URL: " + url + "\n" + std::string(10u << 20, ' ') + "Authorization: Bearer key\n";
  } else {
    while (text.size() < 1'400'000)
      text += url + "\nhttp://127.0.0.1:8080/mcp\nAuthorization: Bearer x\n";
    text += url + "\nAuthorization: Bearer key\n";
  }
  for (auto _ : state) {
    auto found = kr::parse_mt5_credentials(text);
    if (!found || found->key != "key") {
      state.SkipWithError("no key found");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_ParseLargePaste)->Unit(benchmark::kMillisecond)->DenseRange(0, 1)->Repetitions(5);
BENCHMARK(BM_HistoryDecodeStages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->DenseRange(0, 2)
    ->Iterations(10)
    ->Repetitions(7);
BENCHMARK(BM_History5000H1WithFold)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(7);
BENCHMARK(BM_PollPass50Symbols)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(7);
BENCHMARK_MAIN();
