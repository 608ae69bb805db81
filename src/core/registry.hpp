// The ordered list of active price sources behind a reader-writer lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/market_source.hpp"
#include "core/synchronized.hpp"

namespace kr {

// Order is the order of first registration (a replaced source keeps its place); at
// most one source per id. The read lock is held only to copy the handles; the write lock
// only to change the list and, under it, to call id() and the old source's stop(), both
// of which return at once. No other source operation ever runs under either lock, so a
// page or a command never waits on a source's network call here.
class SourceRegistry {
 public:
  // A copy of every handle in registry order; the lock is held only while copying.
  std::vector<SourceHandle> snapshot() const;
  // Replaces the source with the same id in place (stopping the old one under the write
  // lock) or appends.
  void add_or_replace(SourceHandle source);
  // Stops and takes out every source with this id (the others keep their order);
  // false when none was registered.
  bool remove(std::string_view id);

 private:
  Synchronized<std::vector<SourceHandle>, std::shared_mutex> list_;
};

}  // namespace kr
