// A TCP port number written as decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kr {

// At most one leading "+", then one or more ASCII digits with a value up to 65535
// (leading zeros and 0 allowed); nullopt for anything else. Callers that refuse port 0
// or want a default say so themselves.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

}  // namespace kr
