// The tick reader on any text frame: either ignored or a tick that passes the rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/market.hpp"
#include "exness/quote_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tick = kr::read_tick(text);
  if (tick && (!(tick->bid > 0) || !kr::is_valid_symbol(tick->instrument))) __builtin_trap();
  return 0;
}
