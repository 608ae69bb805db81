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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "exness/broker_sim.hpp"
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
    }
    kr::broadcast_quotes(*pages_, quotes);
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
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 50;
  const int burst = argc > 3 ? std::atoi(argv[3]) : 0;

  kr::test::BrokerSim sim;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("S" + std::to_string(1000 + i));
  sim.set({{"instruments", names}, {"tickIntervalMs", interval}, {"tickBurst", burst}});

  auto bridge = kr::test::start_test_server();
  auto source =
      kr::ExnessSource::create("https://api." + std::string(kr::settings::BROKER_API_DOMAIN), "42",
                               "key-1", kr::test::SIM_SEED, sim.options());
  kr::add_or_replace_source(*bridge, source);
  auto pages = std::make_shared<TimedPages>(bridge->pages);
  std::thread loop([source, pages] { kr::exness_quote_loop(source, pages); });

  kr::test::TestPage page(bridge->port);
  for (const auto& n : names) page.send(R"({"op":"sub","key":"EXNESS:)" + n + R"("})");

  // Wait for one connection that carries all 100, then a second of warm-up.
  for (;;) {
    auto conns = sim.connections();
    std::size_t count = 0;
    if (!conns.empty() && conns.back()["open"].get<bool>())
      for (const auto& s : conns.back()["subscribes"])
        if (s["message"].is_object()) count += s["message"]["subscribe"]["instruments"].size();
    if (count == names.size()) break;
    while (page.next(10ms)) {
    }
  }
  for (auto end = kr::SteadyClock::now() + 1s; kr::SteadyClock::now() < end;) page.next(10ms);

  // The page only reads and stamps while the run lasts; the pushes are parsed and matched
  // afterwards, so the page's own parsing does not delay the pushes behind it in a burst.
  struct Arrival {
    std::string text;
    kr::SteadyClock::time_point got;
    std::int64_t got_ms;
  };
  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<std::size_t>(seconds) * 4000);
  pages->clear();
  const auto stop_at = kr::SteadyClock::now() + std::chrono::seconds(seconds);
  while (kr::SteadyClock::now() < stop_at) {
    auto text = page.next(100ms);
    if (!text) continue;
    arrivals.push_back({std::move(*text), kr::SteadyClock::now(), kr::now_ms()});
  }
  source->stop();
  loop.join();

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
