// Latency of one quote from the Exness stream to a chart page: the broker simulator
// streams ticks on 100 instruments, the quote stream thread reads them, the chart
// server pushes them to one page subscribed to all 100.
//
// Two figures, both in one run:
//   bridge: from the moment the quote thread hands the parsed tick to the broadcast
//           (steady clock, ns) to the moment the page has read the push (the page only
//           reads and stamps during the run; it parses the pushes afterwards);
//   wire:   from the simulator's time stamp in the tick (wall clock, ms) to the page
//           having read the push; adds the simulator's send and the TLS hop.
//
// Usage: bench_exness_quote_latency [seconds=10] [tick interval ms=50] [burst=0]
// The simulator fires every interval and sends `burst` instruments' ticks in turn
// (0: all 100 at once).
//
// Usage: bench_exness_quote_latency burst [ticks=100000]
// The simulator writes `ticks` ticks of one instrument back to back, as fast as its
// socket takes them, to one page subscribed to it: when the first reaches the page, the
// gaps between pushes while the burst lasts, whether all came in order, and the batches
// in which the quote thread handed them to the broadcast.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "exness/broker_sim.hpp"
#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "server/bridge_state.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

class TimedPages : public kr::QuotePages {
 public:
  explicit TimedPages(kr::PageListHandle pages) : pages_(std::move(pages)) {}
  std::set<std::string> subscribed_keys() override { return kr::subscribed_keys(*pages_); }
  void broadcast_quote(const kr::Quote& q) override {
    {
      std::lock_guard g(mutex_);
      sent_[id(q.key, q.bid)].push_back(kr::SteadyClock::now());
    }
    kr::broadcast_quote(*pages_, q);
  }
  void broadcast_quotes(std::span<const kr::Quote> quotes) override {
    {
      std::lock_guard g(mutex_);
      const auto now = kr::SteadyClock::now();
      for (const auto& q : quotes) sent_[id(q.key, q.bid)].push_back(now);
      batches_.push_back({now, kr::now_ms(), quotes.size()});
    }
    kr::broadcast_quotes(*pages_, quotes);
  }
  struct Batch {
    kr::SteadyClock::time_point at;
    std::int64_t at_ms;
    std::size_t size;
  };
  std::vector<Batch> batches() {
    std::lock_guard g(mutex_);
    return batches_;
  }
  // Forgets the pushes sent so far (the warm-up's, read without being matched).
  void clear() {
    std::lock_guard g(mutex_);
    sent_.clear();
  }
  std::optional<kr::SteadyClock::time_point> take(const std::string& key, double bid) {
    std::lock_guard g(mutex_);
    auto it = sent_.find(id(key, bid));
    if (it == sent_.end() || it->second.empty()) return std::nullopt;
    auto t = it->second.front();  // the same price again is matched in order
    it->second.pop_front();
    return t;
  }

 private:
  static std::string id(const std::string& key, double bid) {
    return key + "|" + std::to_string(bid);
  }
  kr::PageListHandle pages_;
  std::mutex mutex_;
  std::map<std::string, std::deque<kr::SteadyClock::time_point>> sent_;
  std::vector<Batch> batches_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

double ms_between(kr::SteadyClock::time_point a, kr::SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Arrival {
  std::string text;
  kr::SteadyClock::time_point got;
  std::int64_t got_ms;
};

// The simulator with `names` as the account's instruments, the chart server with the
// Exness source and its quote thread, and one page subscribed to all of them: ready once
// one connection carries them all, and a second of warm-up after it.
struct Rig {
  kr::test::BrokerSim sim;
  std::shared_ptr<kr::BridgeState> bridge = kr::test::start_test_server();
  kr::ExnessSourceHandle source;
  std::shared_ptr<TimedPages> pages = std::make_shared<TimedPages>(bridge->pages);
  std::thread loop;
  std::optional<kr::test::TestPage> page;

  Rig(const std::vector<std::string>& names, kr::Json state) {
    state["instruments"] = names;
    sim.set(state);
    source = kr::ExnessSource::create("https://api." + std::string(kr::settings::BROKER_API_DOMAIN),
                                      "42", "key-1", kr::test::SIM_SEED, sim.options());
    kr::add_or_replace_source(*bridge, source);
    loop = std::thread([s = source, p = pages] { kr::exness_quote_loop(s, p); });
    page.emplace(bridge->port);
    for (const auto& n : names) page->send(R"({"op":"sub","key":"EXNESS:)" + n + R"("})");
    for (;;) {
      auto conns = sim.connections();
      std::size_t count = 0;
      if (!conns.empty() && conns.back()["open"].get<bool>())
        for (const auto& sub : conns.back()["subscribes"])
          if (sub["message"].is_object())
            count += sub["message"]["subscribe"]["instruments"].size();
      if (count == names.size()) break;
      while (page->next(10ms)) {
      }
    }
    for (auto end = kr::SteadyClock::now() + 1s; kr::SteadyClock::now() < end;) page->next(10ms);
  }
  void stop() {
    source->stop();
    loop.join();
  }
};

int burst_run(int count) {
  Rig rig({"S1000"}, kr::Json::object());
  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<std::size_t>(count));
  rig.sim.command({{"cmd", "burst"}, {"instrument", "S1000"}, {"count", count}});
  while (arrivals.size() < static_cast<std::size_t>(count)) {
    auto text = rig.page->next(5s);
    if (!text) break;
    if (text->find(R"("ev":"q")") != std::string::npos)
      arrivals.push_back({std::move(*text), kr::SteadyClock::now(), kr::now_ms()});
  }
  const kr::Json burst = rig.sim.connections().back()["burst"];
  rig.stop();

  std::size_t in_order = 0;
  for (const auto& a : arrivals) {
    auto v = kr::parse_json(a.text);
    if (v && (*v)["bid"].get<double>() == static_cast<double>(in_order + 1)) ++in_order;
  }
  double gap = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    gap = std::max(gap, ms_between(arrivals[i - 1].got, arrivals[i].got));
  const auto batches = rig.pages->batches();
  std::vector<double> sizes, intervals;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    sizes.push_back(static_cast<double>(batches[i].size));
    if (i > 0) intervals.push_back(1000 * ms_between(batches[i - 1].at, batches[i].at));
  }
  const double largest_interval = intervals.empty() ? 0 : std::ranges::max(intervals);
  const double largest_batch = sizes.empty() ? 0 : std::ranges::max(sizes);

  std::printf("burst of %d ticks, one instrument: %zu pushes, %zu of them in order\n", count,
              arrivals.size(), in_order);
  if (arrivals.empty() || !burst["lastAt"].is_number()) return 1;
  const auto first_tick = burst["firstAt"].get<std::int64_t>();
  const auto last_tick = burst["lastAt"].get<std::int64_t>();
  std::printf(
      "broker wrote for %lld ms; first push %lld ms after its first tick, last push %lld ms "
      "after its last tick\n",
      static_cast<long long>(last_tick - first_tick),
      static_cast<long long>(arrivals.front().got_ms - first_tick),
      static_cast<long long>(arrivals.back().got_ms - last_tick));
  std::printf("first batch %lld ms after the broker's first tick, at the page %.1f ms later\n",
              static_cast<long long>(batches.front().at_ms - first_tick),
              ms_between(batches.front().at, arrivals.front().got));
  std::printf("largest gap between two pushes at the page: %.1f ms\n", gap);
  std::printf(
      "batches: %zu, median %.0f ticks, largest %.0f; between batches median %.1f us, "
      "p99 %.1f us, largest %.1f us\n",
      batches.size(), percentile(sizes, 0.5), largest_batch, percentile(intervals, 0.5),
      percentile(intervals, 0.99), largest_interval);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "burst")
    return burst_run(argc > 2 ? std::atoi(argv[2]) : 100'000);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 50;
  const int burst = argc > 3 ? std::atoi(argv[3]) : 0;

  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("S" + std::to_string(1000 + i));
  Rig rig(names, {{"tickIntervalMs", interval}, {"tickBurst", burst}});
  auto& page = *rig.page;
  auto& pages = rig.pages;

  // The page only reads and stamps while the run lasts; the pushes are parsed and matched
  // afterwards, so the page's own parsing does not delay the pushes behind it in a burst.
  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<std::size_t>(seconds) * 4000);
  pages->clear();
  const auto stop_at = kr::SteadyClock::now() + std::chrono::seconds(seconds);
  while (kr::SteadyClock::now() < stop_at) {
    auto text = page.next(100ms);
    if (!text) continue;
    arrivals.push_back({std::move(*text), kr::SteadyClock::now(), kr::now_ms()});
  }
  rig.stop();

  std::vector<double> bridge_us, wire_ms;
  for (const auto& a : arrivals) {
    auto v = kr::parse_json(a.text);
    if (!v || v->value("ev", "") != "q") continue;
    const auto key = (*v)["key"].get<std::string>();
    if (auto t0 = pages->take(key, (*v)["bid"].get<double>()))
      bridge_us.push_back(std::chrono::duration<double, std::micro>(a.got - *t0).count());
    wire_ms.push_back(static_cast<double>(a.got_ms - (*v)["t"].get<std::int64_t>()));
  }

  const std::size_t n = bridge_us.size();
  std::printf("instruments 100, every %d ms %d ticks, %d s, %zu pushes matched (%.0f/s)\n",
              interval, burst > 0 ? burst : 100, seconds, n, static_cast<double>(n) / seconds);
  const double b50 = percentile(bridge_us, 0.5), b99 = percentile(bridge_us, 0.99);
  const double w50 = percentile(wire_ms, 0.5), w99 = percentile(wire_ms, 0.99);
  std::printf(
      "bridge (broadcast call -> page read): median %.1f us, p99 %.1f us, p99/median %.1f\n", b50,
      b99, b50 > 0 ? b99 / b50 : 0);
  std::printf("wire (simulator stamp -> page read):  median %.1f ms, p99 %.1f ms\n", w50, w99);
  return 0;
}
