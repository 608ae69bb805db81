// The GTK shell module built into the executable.
#pragma once

#include <span>

namespace kr {

std::span<const unsigned char> shell_module_bytes();

}  // namespace kr
