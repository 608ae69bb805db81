// Quote fan-out load tool: N pages on the local chart server, each subscribed to K keys,
// a producer calling broadcast_quote at 1,000 quotes/s and at saturation; then the same
// fan-out served by Python's websockets package (py_fanout.py). Push latency is the
// time from the broadcast call to the message arriving at the client (both sides read
// CLOCK_MONOTONIC). Server threads are pinned to cores 0-1, clients to the others.
//
//   fanout_bench [seconds-per-run] [path/to/py_fanout.py]
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "build_settings.hpp"
#include "core/registry.hpp"
#include "server/chart_server.hpp"
#include "support/fake_source.hpp"
#include "test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const std::vector<int> SERVER_CORES{0, 1};

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void pin_this_thread(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(static_cast<unsigned>(c), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::vector<int> client_cores() {
  std::vector<int> out;
  const auto n = static_cast<int>(std::thread::hardware_concurrency());
  for (int c = 2; c < n; ++c) out.push_back(c);
  if (out.empty()) out = {0};
  return out;
}

double thread_cpu_s(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

double pid_cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The client pages, read on their own threads.
class Clients {
 public:
  Clients(std::uint16_t port, const std::string& target, int pages, int keys) {
    for (int i = 0; i < pages; ++i) {
      auto p = std::make_unique<Page>(ioc_);
      p->ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
      p->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(beast::http::field::origin, kr::settings::CHART_ORIGIN);
      }));
      p->ws.handshake("127.0.0.1:" + std::to_string(port), target);
      for (int k = 0; k < keys; ++k) {
        const std::string sub = R"({"op":"sub","id":)" + std::to_string(k) +
                                R"(,"key":"MT5:K)" + std::to_string(k) + "\"}";
        p->ws.write(asio::buffer(sub));
        beast::flat_buffer b;
        p->ws.read(b);
      }
      pages_.push_back(std::move(p));
    }
    for (auto& p : pages_) read(*p);
    const auto cores = client_cores();
    for (int t = 0; t < 4; ++t)
      threads_.emplace_back([this, cores] {
        pin_this_thread(cores);
        ioc_.run();
      });
  }
  ~Clients() {
    for (auto& p : pages_) {
      beast::error_code ec;
      beast::get_lowest_layer(p->ws).close(ec);
    }
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint64_t received() const {
    std::uint64_t n = 0;
    for (auto& p : pages_) n += p->received.load(std::memory_order_relaxed);
    return n;
  }
  double cpu_s() {
    double s = 0;
    for (auto& t : threads_) s += thread_cpu_s(t.native_handle());
    return s;
  }
  std::vector<double> latencies_us() {
    std::vector<double> all;
    for (auto& p : pages_) {
      std::lock_guard g(p->mutex);
      all.insert(all.end(), p->latencies_us.begin(), p->latencies_us.end());
    }
    return all;
  }

 private:
  struct Page {
    explicit Page(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::atomic<std::uint64_t> received{0};
    std::mutex mutex;
    std::vector<double> latencies_us;
  };

  void read(Page& p) {
    p.ws.async_read(p.buffer, [this, &p](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto now = mono_ns();
      const auto text = beast::buffers_to_string(p.buffer.data());
      p.buffer.consume(p.buffer.size());
      const auto at = text.find("\"t\":");
      if (at != std::string::npos) {
        const auto sent = std::strtoll(text.c_str() + at + 4, nullptr, 10);
        std::lock_guard g(p.mutex);
        p.latencies_us.push_back(static_cast<double>(now - sent) / 1000.0);
      }
      p.received.fetch_add(1, std::memory_order_relaxed);
      read(p);
    });
  }

  asio::io_context ioc_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<std::thread> threads_;
};

struct Result {
  std::uint64_t pushes = 0;
  double seconds = 0;
  double server_cpu_s = 0;
  std::vector<double> latencies;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Waits until the clients have stopped receiving (or all `expected` arrived).
void drain(Clients& c, std::uint64_t expected) {
  auto last = c.received();
  for (int quiet = 0; quiet < 20 && c.received() < expected;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = c.received();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

Result run_kestrova(kr::BridgeState& bridge, int pages, int keys, bool saturate, double seconds) {
  Clients clients(bridge.port, kr::test::page_target(), pages, keys);
  std::vector<std::string> names;
  for (int k = 0; k < keys; ++k) names.push_back("MT5:K" + std::to_string(k));
  const double cpu0 = process_cpu_s(), ccpu0 = clients.cpu_s();
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  std::thread producer([&] {
    pin_this_thread(SERVER_CORES);
    const auto end = start + std::chrono::duration<double>(seconds);
    auto next = start;
    // At saturation the producer keeps at most this many quotes per page in flight, so
    // it measures what the server can deliver rather than filling the queues.
    const std::uint64_t window = 2048;
    while (std::chrono::steady_clock::now() < end) {
      if (saturate) {
        if (sent * static_cast<std::uint64_t>(pages) >
            clients.received() + window * static_cast<std::uint64_t>(pages)) {
          std::this_thread::yield();
          continue;
        }
      } else {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
      kr::broadcast_quote(*bridge.pages,
                          {names[sent % names.size()], 1.2, 1.25, mono_ns()});
      ++sent;
    }
  });
  producer.join();
  drain(clients, sent * static_cast<std::uint64_t>(pages));
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.pushes = clients.received();
  r.server_cpu_s = (process_cpu_s() - cpu0) - (clients.cpu_s() - ccpu0);
  r.latencies = clients.latencies_us();
  return r;
}

struct Python {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::uint16_t port = 0;

  explicit Python(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), "0,1", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    const auto line = next_line();
    if (std::sscanf(line.c_str(), "port %hu", &port) != 1)
      throw std::runtime_error("python fan-out did not start: " + line);
  }
  ~Python() {
    fclose(to);
    fclose(from);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string next_line() {
    char buf[256];
    if (!fgets(buf, sizeof buf, from)) return {};
    return buf;
  }
};

Result run_python(Python& py, int pages, int keys, bool saturate, double seconds) {
  Clients clients(py.port, "/", pages, keys);
  const double cpu0 = pid_cpu_s(py.pid);
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(py.to, "run %s %g %d\n", saturate ? "sat" : "rate", seconds, keys);
  std::fflush(py.to);
  const auto done = py.next_line();
  std::uint64_t sent = 0;
  std::sscanf(done.c_str(), "done %lu", &sent);
  drain(clients, sent * static_cast<std::uint64_t>(pages));
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.pushes = clients.received();
  r.server_cpu_s = pid_cpu_s(py.pid) - cpu0;
  r.latencies = clients.latencies_us();
  return r;
}

void report(const char* impl, int pages, int keys, bool saturate, Result r) {
  const double rate = static_cast<double>(r.pushes) / r.seconds;
  const double cpu_us = r.pushes ? r.server_cpu_s * 1e6 / static_cast<double>(r.pushes) : 0;
  std::printf("%-9s %5d %5d %-6s %10lu %12.0f %10.1f %10.1f %10.2f\n", impl, pages, keys,
              saturate ? "sat" : "1000/s", static_cast<unsigned long>(r.pushes), rate,
              percentile(r.latencies, 0.5), percentile(r.latencies, 0.99), cpu_us);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string script = argc > 2 ? argv[2] : "bench/server/py_fanout.py";

  // The listener and every page thread it starts inherit the server cores.
  pin_this_thread(SERVER_CORES);
  auto bridge = kr::test::start_test_server();
  pin_this_thread(client_cores());
  auto mt5 = std::make_shared<kr::test::FakeSource>("mt5", "MT5");
  std::vector<std::string> symbols;
  for (int k = 0; k < 100; ++k) symbols.push_back("K" + std::to_string(k));
  mt5->set_symbols(symbols);
  kr::add_or_replace_source(*bridge, mt5);
  Python py(script);

  std::printf("%-9s %5s %5s %-6s %10s %12s %10s %10s %10s\n", "server", "pages", "keys",
              "rate", "pushes", "pushes/s", "median_us", "p99_us", "cpu_us/push");
  for (int pages : {1, 10, 50})
    for (int keys : {1, 100})
      for (bool saturate : {false, true}) {
        report("kestrova", pages, keys, saturate, run_kestrova(*bridge, pages, keys, saturate, seconds));
        while (kr::page_count(*bridge->pages) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        report("python", pages, keys, saturate, run_python(py, pages, keys, saturate, seconds));
      }
  return 0;
}
