// Any text reads as a server time or as nothing; a time that reads writes back to a text
// that reads as the same second, rounded down.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mt5/mt5_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ms = kr::parse_mt5_time(text)) {
    std::int64_t seconds = *ms / 1000;
    if (*ms % 1000 < 0) --seconds;
    auto again = kr::parse_mt5_time(kr::format_mt5_time(*ms));
    if (!again || *again != seconds * 1000) std::abort();
  }
  for (std::size_t a = 0; a <= size && a < 8; ++a) (void)kr::parse_int_field(text, a, size);
  return 0;
}
