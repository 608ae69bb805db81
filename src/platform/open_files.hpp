// How many descriptors the process may hold.
#pragma once

#include <cstddef>

namespace kr {

// Raises the soft limit on open files to the hard limit, as long-running servers do: the
// desktop's usual soft limit of 1,024 is far below what the chart pages, the sources and
// the toolkit may need together. Nothing changes when it cannot be raised.
void raise_open_file_limit();

// The soft limit on open files (the most a size_t holds when there is none).
std::size_t open_file_limit();

}  // namespace kr
