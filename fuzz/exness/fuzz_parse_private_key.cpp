// parse_private_key on any bytes: a key or one of its three error texts, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exness/signing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = kr::parse_private_key(text);
  if (key) {
    // A key that reads must sign.
    const auto sig = key->sign({});
    (void)sig;
    return 0;
  }
  const std::string& e = key.error();
  if (e != "khoá PEM không đọc được / unreadable PEM key" &&
      e != "khoá không phải PEM hay hex / key is neither PEM nor hex" &&
      !e.starts_with("khoá dài "))
    __builtin_trap();
  return 0;
}
