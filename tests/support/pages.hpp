// Waiting for the chart server's page list to hold a number of pages.
#pragma once

#include <chrono>
#include <cstddef>

#include "server/page_list.hpp"
#include "support/wait.hpp"

namespace kr::test {

// Whether `pages` holds exactly `n` pages within `limit`.
inline bool wait_for_pages(PageList& pages, std::size_t n,
                           std::chrono::milliseconds limit = PATIENCE) {
  return eventually([&] { return page_count(pages) == n; }, limit);
}

}  // namespace kr::test
