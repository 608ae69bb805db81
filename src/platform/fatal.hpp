// A broken internal invariant ends the whole process at once.
#pragma once

#include <string_view>

namespace kr {

[[noreturn]] void fatal(std::string_view message);

}  // namespace kr
