#include "support/heap_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

namespace kr::test {

namespace {

constexpr std::size_t MAX_NEEDLES = 8;

// Plain atomics only: the allocator runs before and after every other object's lifetime.
struct Watch {
  std::atomic<bool> on{false};
  std::atomic<int> inside{0};  // frees looking at the needles right now
  const std::vector<std::string>* needles = nullptr;
  std::atomic<std::size_t> hits[MAX_NEEDLES]{};
  std::atomic<long long> held{0};
  std::atomic<long long> peak{0};
};
constinit Watch g_watch;

void* allocate(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && g_watch.on.load()) {
    const auto now = g_watch.held += static_cast<long long>(::malloc_usable_size(p));
    long long peak = g_watch.peak.load();
    while (now > peak && !g_watch.peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_watch.on.load()) {
    ++g_watch.inside;
    // Checked again once counted: the watch's end waits for the frees it may have missed.
    if (g_watch.on.load()) {
      const std::size_t size = ::malloc_usable_size(p);
      const auto& needles = *g_watch.needles;
      for (std::size_t i = 0; i < needles.size(); ++i) {
        if (::memmem(p, size, needles[i].data(), needles[i].size()) != nullptr) ++g_watch.hits[i];
      }
      g_watch.held -= static_cast<long long>(size);
    }
    --g_watch.inside;
  }
  std::free(p);
}

}  // namespace

HeapWatch::HeapWatch(std::vector<std::string> needles) : needles_(std::move(needles)) {
  if (needles_.size() > MAX_NEEDLES) throw std::invalid_argument("too many needles");
  if (g_watch.on.load()) throw std::logic_error("one heap watch at a time");
  for (auto& hit : g_watch.hits) hit = 0;
  g_watch.held = 0;
  g_watch.peak = 0;
  g_watch.needles = &needles_;
  g_watch.on = true;
}

HeapWatch::~HeapWatch() {
  g_watch.on = false;
  while (g_watch.inside.load() != 0) std::this_thread::yield();
  g_watch.needles = nullptr;
}

long long HeapWatch::peak_bytes() const { return g_watch.peak.load(); }

std::size_t HeapWatch::freed_holding(std::size_t i) const { return g_watch.hits[i].load(); }

}  // namespace kr::test

// The process's allocator for as long as it runs: malloc and free underneath, so memory
// from any variant may go back through any other.
void* operator new(std::size_t size) { return kr::test::allocate_or_throw(size); }
void* operator new[](std::size_t size) { return kr::test::allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kr::test::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kr::test::allocate(size);
}
void operator delete(void* p) noexcept { kr::test::release(p); }
void operator delete[](void* p) noexcept { kr::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { kr::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kr::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kr::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kr::test::release(p); }
