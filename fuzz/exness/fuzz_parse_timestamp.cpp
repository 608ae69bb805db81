// parse_timestamp on any bytes: no crash, no overflow trap; a time it accepts is stable
// under the accepted zone forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exness/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = kr::parse_timestamp(text);
  if (t && text.size() == 20 && text[19] == 'Z') {
    // "Z" and "+00:00" mean the same instant.
    std::string other(text.substr(0, 19));
    other += "+00:00";
    if (kr::parse_timestamp(other) != t) __builtin_trap();
  }
  return 0;
}
