// The display text of a system error: its message, " (os error N)".
#pragma once

#include <string>

namespace kr {

std::string os_error_text(int error_number);

}  // namespace kr
