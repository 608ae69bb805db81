#include "mt5/mt5_credentials.hpp"

#include <vector>

#include "core/encoding.hpp"
#include "core/port_number.hpp"

namespace kr {

namespace {

// One decoded character and where it lies. Invalid UTF-8 decodes as U+FFFD, one byte
// at a time, so any bytes walk safely (such a character is neither space nor key).
struct Char {
  char32_t cp;
  std::size_t pos;
  std::size_t len;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [cp, len] = decode_utf8_char(s, i);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

bool is_url_stop(char32_t c) {
  return is_unicode_space(c) ||
         (c < 0x80 && URL_STOP_CHARS.find(static_cast<char>(c)) != std::string_view::npos);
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

std::optional<Mt5Credentials> parse_mt5_credentials(std::string_view input) {
  const std::vector<Char> all = decode(input);
  std::size_t first = 0;
  std::size_t last = all.size();
  while (first < last && is_unicode_space(all[first].cp)) ++first;
  while (last > first && is_unicode_space(all[last - 1].cp)) --last;
  if (first == last) return std::nullopt;
  const std::size_t begin = all[first].pos;
  const std::size_t end = all[last - 1].pos + all[last - 1].len;
  const std::string_view text = input.substr(begin, end - begin);
  const std::vector<Char> chars(all.begin() + static_cast<std::ptrdiff_t>(first),
                                all.begin() + static_cast<std::ptrdiff_t>(last));
  auto char_at_byte = [&](std::size_t byte) {
    // Index of the character starting at this byte of `text` (chars are in order).
    std::size_t lo = 0;
    std::size_t hi = chars.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (chars[mid].pos - begin < byte)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };

  // A bare key.
  bool all_token = true;
  for (const Char& c : chars) all_token = all_token && is_token_char(c.cp);
  if (all_token && text.size() >= 20) {
    const bool http = text.size() >= 4 && (text[0] | 0x20) == 'h' && (text[1] | 0x20) == 't' &&
                      (text[2] | 0x20) == 't' && (text[3] | 0x20) == 'p';
    if (!http) return Mt5Credentials{std::string(DEFAULT_MCP_URL), std::string(text)};
  }

  struct Found {
    std::size_t pos;
    std::string_view value;
  };
  std::vector<Found> addresses;
  for (std::size_t at = text.find("http://"); at != std::string_view::npos;) {
    std::size_t i = char_at_byte(at);
    while (i < chars.size() && !is_url_stop(chars[i].cp)) ++i;
    const std::size_t stop = i < chars.size() ? chars[i].pos - begin : text.size();
    addresses.push_back({at, text.substr(at, stop - at)});
    at = text.find("http://", stop);
  }

  std::vector<Found> keys;
  constexpr std::string_view BEARER = "Bearer";
  for (std::size_t at = text.find(BEARER); at != std::string_view::npos;
       at = text.find(BEARER, at + BEARER.size())) {
    std::size_t i = char_at_byte(at + BEARER.size());
    const std::size_t after = i;
    while (i < chars.size() && is_unicode_space(chars[i].cp)) ++i;
    if (i == after || i == chars.size() || !is_token_char(chars[i].cp)) continue;
    const std::size_t key_start = i;
    while (i < chars.size() && is_token_char(chars[i].cp)) ++i;
    const std::size_t from = chars[key_start].pos - begin;
    const std::size_t to = i < chars.size() ? chars[i].pos - begin : text.size();
    keys.push_back({at, text.substr(from, to - from)});
  }

  for (std::size_t a = 0; a < addresses.size(); ++a) {
    const auto port = mcp_url_port(addresses[a].value);
    if (!port || *port != MCP_PORT) continue;
    const std::size_t lo = addresses[a].pos;
    const std::size_t hi = a + 1 < addresses.size() ? addresses[a + 1].pos : text.size();
    for (const Found& k : keys) {
      if (k.pos > lo && k.pos < hi) {
        return Mt5Credentials{std::string(addresses[a].value), std::string(k.value)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kr
