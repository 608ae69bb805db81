// Any pasted text gives credentials or nothing; what it gives is an accepted address
// on the one port and a key found in the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mt5/mt5_credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto found = kr::parse_mt5_credentials(text)) {
    if (kr::mcp_url_port(found->url) != kr::MCP_PORT) std::abort();
    if (found->key.empty() || text.find(found->key) == std::string_view::npos) std::abort();
  }
  (void)kr::mcp_url_port(text);
  return 0;
}
