// The chart server's side of fanout_bench: the program's chart server with a fake source
// of 100 keys, driven over stdin as the peers are:
//   run MODE SECONDS KEYS PAGES   (MODE "rate" = 1,000 quotes/s, "sat" = as fast as it
//                                  goes; PAGES, the pages of this run, all connected)
// It prints "port N" once listening and "done QUOTES" after each run. The producer calls
// broadcast_quote once per quote, as a source thread does. A run starts once exactly
// PAGES pages are connected (those of the run before have left).
//
// At saturation the producer keeps at most WINDOW quotes per page in flight, so that it
// measures what the server delivers rather than filling the pages' queues; how many the
// pages have received it reads from the counter the tool shares with it (a 64-bit count
// at the start of the file whose descriptor is argv[1]).
//
//   fanout_server FD
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/registry.hpp"
#include "server/page_list.hpp"
#include "support/fake_source.hpp"
#include "support/test_server.hpp"

namespace {

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fanout_server FD\n");
    return 2;
  }
  void* shared = mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, std::atoi(argv[1]), 0);
  if (shared == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const auto& received = *static_cast<const std::atomic<std::uint64_t>*>(shared);

  auto bridge = kr::test::start_test_server();
  auto mt5 = std::make_shared<kr::test::FakeSource>("mt5", "MT5");
  std::vector<std::string> symbols;
  for (int k = 0; k < 100; ++k) symbols.push_back("K" + std::to_string(k));
  mt5->set_symbols(symbols);
  kr::add_or_replace_source(*bridge, mt5);
  std::vector<std::string> names;
  for (const auto& s : symbols) names.push_back("MT5:" + s);
  std::printf("port %u\n", bridge->port);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    char mode[8] = {};
    double seconds = 0;
    std::size_t keys = 0, pages = 0;
    if (std::sscanf(line.c_str(), "run %7s %lf %zu %zu", mode, &seconds, &keys, &pages) != 4 ||
        keys == 0 || keys > names.size())
      continue;
    const bool saturate = std::string(mode) == "sat";
    while (kr::page_count(*bridge->pages) != pages)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t window = 2048;
    const std::uint64_t start_count = received.load();
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto next = start;
    while (std::chrono::steady_clock::now() < end) {
      if (saturate) {
        if (sent * pages >
            received.load(std::memory_order_relaxed) - start_count + window * pages) {
          std::this_thread::yield();
          continue;
        }
      } else {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
      kr::broadcast_quote(*bridge->pages, {names[sent % keys], 1.2, 1.25, mono_ns()});
      ++sent;
    }
    std::printf("done %lu\n", static_cast<unsigned long>(sent));
    std::fflush(stdout);
  }
  return 0;
}
