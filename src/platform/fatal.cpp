/*
 * Prints the message as one prefixed line on stderr, flushes it and aborts.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kr {

void fatal(std::string_view message) {
  // %.*s prints exactly message.size() bytes, because a string_view need not end in NUL.
  std::fprintf(stderr, "kestrova-bridge: fatal: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kr
