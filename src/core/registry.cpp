#include "core/registry.hpp"

#include <algorithm>

namespace kr {

std::vector<SourceHandle> SourceRegistry::snapshot() const {
  return list_.with_shared_lock([](const auto& list) { return list; });
}

void SourceRegistry::add_or_replace(SourceHandle source) {
  list_.with_lock([&](std::vector<SourceHandle>& list) {
    const auto id = source->id();
    auto it = std::ranges::find_if(list, [&](const SourceHandle& s) { return s->id() == id; });
    if (it == list.end()) {
      list.push_back(std::move(source));
      return;
    }
    (*it)->stop();
    // Only the registry's reference goes here; the old source's worker thread usually
    // still holds one and ends on its own.
    *it = std::move(source);
  });
}

bool SourceRegistry::remove(std::string_view id) {
  return list_.with_lock([&](std::vector<SourceHandle>& list) {
    const auto removed = std::erase_if(list, [&](const SourceHandle& s) {
      if (s->id() != id) return false;
      s->stop();
      return true;
    });
    return removed != 0;
  });
}

}  // namespace kr
