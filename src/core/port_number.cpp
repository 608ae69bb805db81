#include "core/port_number.hpp"

#include <charconv>

namespace kr {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  // from_chars takes no sign for an unsigned type, so "+-1" and "++1" stay refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t value = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

}  // namespace kr
