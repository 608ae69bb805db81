/*
 * Fills a buffer from getrandom, retrying interrupted calls; any other failure ends the process
 * through fatal.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/fatal.hpp"

namespace kr {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed");
    }
    // Short reads advance the offset, and the loop asks for the rest.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kr
