// The settings file reader and the Exness key reader take any bytes without crashing,
// and what they accept writes back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/config_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = kr::parse_config(text)) {
    auto again = kr::parse_config(kr::config_to_text(*config));
    if (!again || !(*again == *config)) std::abort();
  }
  if (auto key = kr::parse_exness_key(text)) {
    auto again = kr::parse_exness_key(kr::exness_key_to_json(*key));
    if (!again || !(*again == *key)) std::abort();
  }
  return 0;
}
