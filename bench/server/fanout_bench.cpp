// Quote fan-out load tool: N pages on the local chart server, each subscribed to K keys,
// a producer calling broadcast_quote at 1,000 quotes/s and at saturation; in the same
// run the same fan-out served by the peers a user would pick: Python's websockets on
// asyncio and on uvloop (py_fanout.py) and Node's ws (node_fanout.mjs). Every server is a
// process of its own, ours too (fanout_server), driven over its stdin; another build's
// fanout_server may be given to run beside it ("before"). Push latency is the time from
// the broadcast call to the message arriving at the client (both sides read
// CLOCK_MONOTONIC). Server processes are pinned to the first two cores the tool may run
// on (its affinity at start, so `taskset -c 2-7` gives 2-3), clients to the rest of them;
// a server's CPU is its process's, from /proc/PID/task/*/schedstat. Each shape runs every
// server `runs` times, interleaved, and prints the medians; x_rate and x_cpu are the
// server's figure over ours.
//
//   fanout_bench [seconds-per-run=2] [runs=3] [shape] [ours] [before-fanout_server]
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "build_settings.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The cores the tool was started on, in order: the first two serve, the rest read.
std::vector<int> allowed_cores() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(static_cast<unsigned>(c), &set)) out.push_back(c);
  if (out.empty()) out = {0};
  return out;
}

const std::vector<int> ALLOWED_CORES = allowed_cores();
const std::vector<int> SERVER_CORES(ALLOWED_CORES.begin(),
                                    ALLOWED_CORES.begin() +
                                        std::min<std::ptrdiff_t>(2, std::ssize(ALLOWED_CORES)));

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
  std::vector<int> out(ALLOWED_CORES.begin() + static_cast<std::ptrdiff_t>(SERVER_CORES.size()),
                       ALLOWED_CORES.end());
  if (out.empty()) out = SERVER_CORES;
  return out;
}

std::string cores_text(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The first three fields of /proc/loadavg.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU time of every live thread of a process, in ns resolution (/proc/PID/stat counts in
// clock ticks, too coarse for a peer that spends 20 ms a run).
double pid_cpu_s(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(task.path() / "schedstat");
    std::uint64_t run_ns = 0;
    if (f >> run_ns) total += static_cast<double>(run_ns) * 1e-9;
  }
  return total;
}

// The client pages, read on their own threads.
class Clients {
 public:
  // Every message received is also counted in `total`, which the server may read.
  Clients(std::uint16_t port, const std::string& target, int pages, int keys,
          std::atomic<std::uint64_t>& total)
      : total_(total) {
    for (int i = 0; i < pages; ++i) {
      auto p = std::make_unique<Page>(ioc_);
      p->ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
      p->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
        r.set(beast::http::field::origin, kr::settings::CHART_ORIGIN);
      }));
      p->ws.handshake("127.0.0.1:" + std::to_string(port), target);
      for (int k = 0; k < keys; ++k) {
        const std::string sub = R"({"op":"sub","id":)" + std::to_string(k) + R"(,"key":"MT5:K)" +
                                std::to_string(k) + "\"}";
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
        pthread_setname_np(pthread_self(), "page-client");  // for perf --sort comm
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
      total_.fetch_add(1, std::memory_order_relaxed);
      read(p);
    });
  }

  std::atomic<std::uint64_t>& total_;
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

// One server process: ours, or a fan-out written with another language's WebSocket
// package, started by absolute path with a clean environment, pinned to the server cores,
// driven over its stdin ("run MODE SECONDS KEYS" -> "done QUOTES").
struct Peer {
  std::string name;
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::uint16_t port = 0;
  std::string target = "/";  // what the pages ask for

  Peer(std::string peer_name, const std::vector<std::string>& argv) : name(std::move(peer_name)) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Nothing from the caller's environment: no PATH-first interpreter, no PYTHONPATH,
    // no NODE_OPTIONS.
    char path_var[] = "PATH=/usr/bin:/bin";
    char lang_var[] = "LANG=C.UTF-8";
    char* env[] = {path_var, lang_var, nullptr};
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      pin_this_thread(SERVER_CORES);  // inherited across exec
      execve(args[0], args.data(), env);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    const auto line = next_line();
    if (std::sscanf(line.c_str(), "port %hu", &port) != 1)
      throw std::runtime_error(name + " fan-out did not start: " + line);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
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

Result run_peer(Peer& peer, int pages, int keys, bool saturate, double seconds,
                std::atomic<std::uint64_t>& total) {
  Clients clients(peer.port, peer.target, pages, keys, total);
  const double cpu0 = pid_cpu_s(peer.pid);
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(peer.to, "run %s %g %d %d\n", saturate ? "sat" : "rate", seconds, keys, pages);
  std::fflush(peer.to);
  const auto done = peer.next_line();
  std::uint64_t sent = 0;
  std::sscanf(done.c_str(), "done %lu", &sent);
  drain(clients, sent * static_cast<std::uint64_t>(pages));
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.pushes = clients.received();
  r.server_cpu_s = pid_cpu_s(peer.pid) - cpu0;
  r.latencies = clients.latencies_us();
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one server on one shape: the median over the repetitions of each.
struct Row {
  std::vector<double> rate, p50, p99, cpu;
  void add(Result r) {
    rate.push_back(static_cast<double>(r.pushes) / r.seconds);
    p50.push_back(percentile(r.latencies, 0.5));
    p99.push_back(percentile(r.latencies, 0.99));
    cpu.push_back(r.pushes ? r.server_cpu_s * 1e6 / static_cast<double>(r.pushes) : 0);
  }
};

void report(const std::string& impl, int pages, int keys, bool saturate, const Row& r,
            const Row& ours) {
  const double cpu = median(r.cpu), our_cpu = median(ours.cpu);
  std::printf("%-15s %5d %5d %-6s %12.0f %10.1f %10.1f %10.2f %8.2f %8.2f\n", impl.c_str(), pages,
              keys, saturate ? "sat" : "1000/s", median(r.rate), saturate ? 0.0 : median(r.p50),
              saturate ? 0.0 : median(r.p99), cpu, median(r.rate) / median(ours.rate),
              our_cpu > 0 ? cpu / our_cpu : 0);
  std::fflush(stdout);
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

void add_peers(std::vector<std::unique_ptr<Peer>>& peers) {
  const std::string bench_dir = KR_BENCH_SERVER_DIR;
  const std::string python = "/usr/bin/python3";
  const std::string node = resolved(KR_NODE_EXECUTABLE);
  peers.push_back(std::make_unique<Peer>(
      "py-asyncio",
      std::vector<std::string>{python, "-I", bench_dir + "/py_fanout.py", "asyncio"}));
  peers.push_back(std::make_unique<Peer>(
      "py-uvloop", std::vector<std::string>{python, "-I", bench_dir + "/py_fanout.py", "uvloop"}));
  if (!node.empty())
    peers.push_back(std::make_unique<Peer>(
        "node-ws", std::vector<std::string>{node, bench_dir + "/node_fanout.mjs"}));
  else
    std::printf("# node not found at %s: no Node row\n", KR_NODE_EXECUTABLE);
}

// One of our chart servers: the fanout_server program at `path`, reading the clients'
// count from the shared file `fd`.
std::unique_ptr<Peer> chart_server(const std::string& name, const std::string& path, int fd) {
  auto server =
      std::make_unique<Peer>(name, std::vector<std::string>{resolved(path), std::to_string(fd)});
  server->target = kr::test::page_target();
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // Optional: one shape only, of any size ("50x100:rate", "3x30:rate", "1x1:sat"), and
  // "ours" to leave the peers out (for profiling). At most 100 keys.
  const std::string shape = argc > 3 ? argv[3] : "";
  const bool ours_only = argc > 4 && std::string(argv[4]) == "ours";
  // Another build's fanout_server, run as "kestrova-before".
  const std::string before = argc > 5 ? argv[5] : "";

  // The count of messages the clients received, shared with our servers.
  const int count_fd = memfd_create("fanout-count", 0);
  if (count_fd < 0 || ftruncate(count_fd, sizeof(std::uint64_t)) != 0) {
    std::perror("memfd_create");
    return 1;
  }
  void* shared =
      mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, count_fd, 0);
  if (shared == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto& received = *new (shared) std::atomic<std::uint64_t>(0);

  pin_this_thread(client_cores());
  std::vector<std::unique_ptr<Peer>> servers;
  servers.push_back(chart_server("kestrova", KR_FANOUT_SERVER, count_fd));
  if (!before.empty()) servers.push_back(chart_server("kestrova-before", before, count_fd));
  if (!ours_only) add_peers(servers);

  std::printf("# %g s per run, %d runs per server and shape (interleaved); medians over the runs\n",
              seconds, reps);
  std::printf("# server cores %s, client cores %s; load average %s\n",
              cores_text(SERVER_CORES).c_str(), cores_text(client_cores()).c_str(),
              load_average().c_str());
  for (const auto& p : servers)
    std::printf("# %s: pid %d, port %u\n", p->name.c_str(), p->pid, p->port);
  std::printf("%-15s %5s %5s %-6s %12s %10s %10s %10s %8s %8s\n", "server", "pages", "keys", "rate",
              "pushes/s", "median_us", "p99_us", "cpu_us/push", "x_rate", "x_cpu");
  struct Shape {
    int pages;
    int keys;
    bool saturate;
  };
  std::vector<Shape> shapes;
  if (int pages = 0, keys = 0; std::sscanf(shape.c_str(), "%dx%d", &pages, &keys) == 2) {
    shapes.push_back({pages, keys, shape.ends_with(":sat")});
  } else {
    for (int p : {1, 10, 50})
      for (int k : {1, 100})
        for (bool sat : {false, true}) shapes.push_back({p, k, sat});
  }
  for (const Shape& sh : shapes) {
    std::vector<Row> rows(servers.size());
    for (int rep = 0; rep < reps; ++rep)
      for (std::size_t i = 0; i < servers.size(); ++i)
        rows[i].add(run_peer(*servers[i], sh.pages, sh.keys, sh.saturate, seconds, received));
    for (std::size_t i = 0; i < servers.size(); ++i)
      report(servers[i]->name, sh.pages, sh.keys, sh.saturate, rows[i], rows[0]);
  }
  std::printf("# load average at the end %s\n", load_average().c_str());
  return 0;
}
