#include "mt5/mt5_credentials.hpp"

#include "core/encoding.hpp"
#include "core/port_number.hpp"

namespace kr {

namespace {

bool is_url_stop(char32_t c) {
  return is_unicode_space(c) ||
         (c < 0x80 && URL_STOP_CHARS.find(static_cast<char>(c)) != std::string_view::npos);
}

// A key character is ASCII, so a run of them can be walked byte by byte.
bool is_token_byte(char c) { return is_token_char(static_cast<unsigned char>(c)); }

// Where the white space that starts at `i` ends.
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const auto [cp, len] = decode_utf8_char(text, i);
    if (!is_unicode_space(cp)) break;
    i += len;
  }
  return i;
}

// The whole text, white space around it removed, when it is a bare key: key characters
// only, at least 20 of them, not beginning with "http" in any letter case.
std::optional<std::string_view> bare_key(std::string_view text) {
  const std::size_t begin = skip_space(text, 0);
  std::size_t end = begin;
  while (end < text.size() && is_token_byte(text[end])) ++end;
  if (skip_space(text, end) != text.size()) return std::nullopt;
  const std::string_view key = text.substr(begin, end - begin);
  if (key.size() < 20) return std::nullopt;
  const bool http = (key[0] | 0x20) == 'h' && (key[1] | 0x20) == 't' && (key[2] | 0x20) == 't' &&
                    (key[3] | 0x20) == 'p';
  if (http) return std::nullopt;
  return key;
}

// The end of the address that starts at `at`: its first white-space or stop character.
std::size_t address_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size()) {
    const auto [cp, len] = decode_utf8_char(text, i);
    if (is_url_stop(cp)) break;
    i += len;
  }
  return i;
}

// The key after a "Bearer" that ends at `from`: white space (at least one character),
// then the longest run of key characters. Empty when there is none.
std::string_view bearer_key(std::string_view text, std::size_t from) {
  const std::size_t start = skip_space(text, from);
  if (start == from) return {};
  std::size_t end = start;
  while (end < text.size() && is_token_byte(text[end])) ++end;
  return text.substr(start, end - start);
}

}  // namespace

bool is_token_char(char32_t c) {
  if (c >= 0x80) return false;
  const char a = static_cast<char>(c);
  return (a >= 'A' && a <= 'Z') || (a >= 'a' && a <= 'z') || (a >= '0' && a <= '9') ||
         TOKEN_CHARS_EXTRA.find(a) != std::string_view::npos;
}

std::optional<std::uint16_t> mcp_url_port(std::string_view url) {
  constexpr std::string_view PREFIX_IP = "http://127.0.0.1:";
  constexpr std::string_view PREFIX_HOST = "http://localhost:";
  constexpr std::string_view SUFFIX = "/mcp";
  if (url.size() < 21) return std::nullopt;
  if (!url.starts_with(PREFIX_IP) && !url.starts_with(PREFIX_HOST)) return std::nullopt;
  if (!url.ends_with(SUFFIX)) return std::nullopt;
  return parse_port_number(url.substr(17, url.size() - 17 - SUFFIX.size()));
}

std::optional<Mt5Credentials> parse_mt5_credentials(std::string_view text) {
  if (const auto key = bare_key(text)) {
    return Mt5Credentials{std::string(DEFAULT_MCP_URL), std::string(*key)};
  }

  // One walk through the text in order, addresses and "Bearer"s as they come. A key
  // belongs to the last address before it; the first key that belongs to an accepted
  // address is the answer, since the stretches of later addresses all lie after it.
  // Neither white space around the text nor the text outside it holds an address or a
  // "Bearer", so the untrimmed text gives the same pairs.
  constexpr std::string_view SCHEME = "http://";
  constexpr std::string_view BEARER = "Bearer";
  std::size_t next_address = text.find(SCHEME);
  std::size_t next_bearer = text.find(BEARER);
  std::string_view address;
  bool accepted = false;
  while (next_bearer != std::string_view::npos) {
    if (next_address < next_bearer) {
      const std::size_t end = address_end(text, next_address);
      address = text.substr(next_address, end - next_address);
      accepted = mcp_url_port(address) == MCP_PORT;
      next_address = text.find(SCHEME, end);
      continue;
    }
    if (accepted) {
      const std::string_view key = bearer_key(text, next_bearer + BEARER.size());
      if (!key.empty()) return Mt5Credentials{std::string(address), std::string(key)};
    }
    next_bearer = text.find(BEARER, next_bearer + BEARER.size());
  }
  return std::nullopt;
}

}  // namespace kr
