// The test process's heap seen through its own operator new and delete (heap_watch.cpp,
// linked only into the suites that use it): how many bytes a piece of work holds at
// most, and whether a block given back meanwhile still held a secret text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kr::test {

// Watches from construction to destruction; one at a time per process. Every thread's
// allocations count.
class HeapWatch {
 public:
  explicit HeapWatch(std::vector<std::string> needles = {});
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // The most bytes held at once: allocated since the start, less what was freed since.
  long long peak_bytes() const;
  // How many blocks freed since the start still held needles[i] when they were freed.
  std::size_t freed_holding(std::size_t i) const;

 private:
  std::vector<std::string> needles_;
};

}  // namespace kr::test
