/*
 * Checks broker addresses and request paths, adds a port to URLs, and sends the signed GET that
 * the REST calls here use. signed_get checks the path with is_allowed_path and builds the URL from
 * the client's base_url with with_port. It then holds the client's request-spacing lock while it
 * waits out the gap, signs with the current wall time, sends, and reads the reply head. The body
 * is read and parsed as JSON only after the lock is released. The constructor backdates
 * last_request by one gap, so the first request does not wait.
 */
#include "exness/exness_client.hpp"

#include <vector>

#include "build_settings.hpp"
#include "core/encoding.hpp"
#include "platform/clock.hpp"

namespace kr {

namespace {

constexpr std::string_view HTTPS = "https://";
constexpr std::string_view HTTP = "http://";

}  // namespace

std::string normalize_gateway(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // An input of only spaces and slashes falls back to the default gateway.
  if (s.empty()) return settings::DEFAULT_GATEWAY;
  if (s.starts_with(HTTPS)) return std::string(s);
  while (s.starts_with(HTTP)) s.remove_prefix(HTTP.size());
  return std::string(HTTPS).append(s);
}

// The host runs to the first '/' after the scheme and may hold only lowercase letters, digits, '-'
// and '.', so a port (':'), user info ('@') or an upper-case host is refused; the path keeps its
// leading '/'.
bool is_broker_url(std::string_view text) {
  if (!text.starts_with(HTTPS)) return false;
  const std::string_view rest = text.substr(HTTPS.size());
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.empty()) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  const std::string_view domain = settings::BROKER_API_DOMAIN;
  // A sub-domain must be the domain preceded by '.' and at least one more character, hence size()
  // + 2; a host that merely ends with the domain text, without the dot, is refused.
  const bool host_ok =
      host == domain || (host.size() >= domain.size() + 2 && host.ends_with(domain) &&
                         host[host.size() - domain.size() - 1] == '.');
  if (!host_ok) return false;
  // The allowed path characters leave out '?', '#', '%' and ':', so no query, fragment or escape
  // passes; ".." is then refused anywhere in the path.
  for (char c : path) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '_' || c == '-' || c == '.'))
      return false;
  }
  return path.find("..") == std::string_view::npos;
}

// Takes the part before any '?', drops the leading slashes and splits the rest on '/'; "*" in a
// shape matches any single piece. Example: "/v1/market-data/accounts/123/candles?x=1" gives v1,
// market-data, accounts, 123, candles and matches the second shape; a trailing '/' adds an empty
// last piece, so the count no longer fits.
bool is_allowed_path(std::string_view path) {
  std::string_view p = path.substr(0, path.find('?'));
  while (p.starts_with('/')) p.remove_prefix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t slash = p.find('/');
    pieces.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  auto is = [&](std::initializer_list<std::string_view> shape) {
    if (pieces.size() != shape.size()) return false;
    std::size_t i = 0;
    for (std::string_view want : shape) {
      if (want != "*" && pieces[i] != want) return false;
      ++i;
    }
    return true;
  };
  return is({"v1", "trading", "access-point"}) ||
         is({"v1", "market-data", "accounts", "*", "candles"}) ||
         is({"v1", "configuration", "accounts", "*", "instruments"}) ||
         is({"v1", "server-events", "accounts", "*", "ws", "ticks"});
}

std::string with_port(std::string_view url, std::uint16_t port) {
  if (port == 443) return std::string(url);
  const std::size_t scheme = url.find("://");
  const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t host_end = url.find('/', host_start);
  std::string out(url.substr(0, host_end));
  out += ":" + std::to_string(port);
  if (host_end != std::string_view::npos) out.append(url.substr(host_end));
  return out;
}

// last_request starts one min_request_gap in the past, so the first signed_get sends without
// waiting.
ExnessClient::ExnessClient(std::string api_key_, SigningKey key, std::string account_,
                           std::string base_url_, std::unique_ptr<net::HttpAgent> agent_,
                           ExnessOptions options_, SourceClockHandle clock_)
    : api_key(std::move(api_key_)),
      signing_key(std::move(key)),
      account(std::move(account_)),
      base_url(std::move(base_url_)),
      agent(std::move(agent_)),
      options(std::move(options_)),
      clock(std::move(clock_)),
      last_request(clock->steady_now() - options.timings.min_request_gap) {}

SignedHeaders sign_request(const ExnessClient& client, std::string_view path,
                           std::int64_t timestamp) {
  return sign_request(client.api_key, client.signing_key, path, timestamp);
}

Result<Json> signed_get(ExnessClient& client, std::string_view path) {
  // The path is checked before any lock, wait or network use, so a refused path costs nothing.
  if (!is_allowed_path(path)) return fail("đường dẫn không được phép / path not allowed");

  const auto& timings = client.options.timings;
  SourceClock& clock = *client.clock;
  const std::string url =
      with_port(client.base_url, client.options.network.port) + std::string(path);
  std::expected<net::HttpAgent::Exchange, net::TransportError> outcome =
      std::unexpected(net::TransportError::io);
  {
    // The spacing lock covers the wait, the sending and the reply's head; the body is
    // read after it is released so a slow body does not hold up the next request.
    auto last = client.last_request.lock();
    // The wall-clock timestamp is read afresh in each attempt, so the retry after a 429 carries a
    // new signature.
    for (int attempt = 1;; ++attempt) {
      const auto since = clock.steady_now() - *last;
      if (since < timings.min_request_gap) clock.pause_for(timings.min_request_gap - since);

      net::HttpRequest request;
      request.method = "GET";
      request.url = url;
      request.headers.push_back({"Accept", "application/json"});
      for (auto& h : sign_request(client, path, clock.wall_ms()))
        request.headers.push_back({std::string(h.name), std::move(h.value)});

      // The time is stamped after start returns, whether it succeeded or failed, so the next
      // request is spaced from this one in either case.
      outcome = client.agent->start(request);
      *last = clock.steady_now();
      // Only the first attempt is retried. A second 429 leaves the loop and is reported below as
      // an HTTP error. The retry wait runs with the spacing lock held, so other requests on this
      // client wait as well.
      if (attempt == 1 && outcome && outcome->head().status == 429) {
        outcome = std::unexpected(net::TransportError::io);  // drops the first reply
        clock.pause_for(timings.rate_limit_retry);
        continue;
      }
      break;
    }
  }

  if (!outcome) {
    // A header failure returns BAD_HEADER alone, the same text the quote stream uses; other
    // transport errors carry their name.
    if (outcome.error() == net::TransportError::header) return fail(std::string(BAD_HEADER));
    return fail("không kết nối được Exness / cannot reach Exness (" +
                std::string(net::transport_error_name(outcome.error())) + ")");
  }
  const unsigned status = outcome->head().status;
  // The body is read outside the spacing lock; for an error status, an unreadable body only leaves
  // the error text empty.
  auto body = outcome->read_body();
  if (status < 400) {
    if (!body) return fail("Exness trả dữ liệu lạ / unexpected reply");
    auto value = parse_json(*body);
    if (!value) return fail("Exness trả dữ liệu lạ / unexpected reply");
    return std::move(*value);
  }
  std::string_view text;
  // Body text joins the error only when it is valid UTF-8, cut by first_chars to ERROR_BODY_CHARS.
  if (body && is_valid_utf8(*body)) text = first_chars(*body, ERROR_BODY_CHARS);
  return fail("Exness HTTP " + std::to_string(status) + ": " + std::string(text));
}

}  // namespace kr
