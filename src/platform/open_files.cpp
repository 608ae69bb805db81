/*
 * Reads and raises the soft limit on open descriptors through getrlimit and setrlimit; neither
 * function keeps state, so they may be called in any order.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cstdint>

namespace kr {

void raise_open_file_limit() {
  rlimit files{};
  // A limit that cannot be read, or is already at the hard limit, leaves nothing to set; a failing
  // setrlimit below is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

std::size_t open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;  // the usual default
  // An unlimited soft limit, or one wider than size_t, reports as SIZE_MAX.
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur > SIZE_MAX) return SIZE_MAX;
  return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace kr
