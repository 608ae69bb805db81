// The system's random source. A failure is a broken invariant and ends the process.
#pragma once

#include <cstddef>
#include <span>

namespace kr {

void fill_random(std::span<std::byte> out);

}  // namespace kr
