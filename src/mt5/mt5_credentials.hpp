// The MCP endpoint and bearer key out of what the user pasted from the terminal's MCP
// settings tab: the key alone, or a block with the address and an Authorization header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::string_view TOKEN_CHARS_EXTRA = "._~+/=-";  // plus ASCII letters, digits
inline constexpr std::string_view URL_STOP_CHARS = "\"'<>,)]}";
inline constexpr std::string_view DEFAULT_MCP_URL = "http://127.0.0.1:22346/mcp";
inline constexpr std::uint16_t MCP_PORT = 22346;

struct Mt5Credentials {
  std::string url;
  std::string key;
  friend bool operator==(const Mt5Credentials&, const Mt5Credentials&) = default;
};

// A key character: ASCII letter, digit or one of "._~+/=-".
bool is_token_char(char32_t c);

// nullopt when the text holds neither a bare key nor an acceptable address followed by
// a "Bearer" key.
std::optional<Mt5Credentials> parse_mt5_credentials(std::string_view text);

// The port of "http://127.0.0.1:<port>/mcp" or "http://localhost:<port>/mcp", else nullopt.
std::optional<std::uint16_t> mcp_url_port(std::string_view url);

}  // namespace kr
