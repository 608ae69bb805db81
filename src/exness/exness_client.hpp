// The signed REST client of one Exness account: the gateway rules, the connected client
// (its access point, its HTTP agent and its request-spacing lock) and the one way to
// send a request, `signed_get`.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/source_clock.hpp"
#include "core/synchronized.hpp"
#include "exness/quote_stream.hpp"
#include "exness/signing.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace kr {

inline constexpr std::int64_t MIN_REQUEST_GAP_MS = 650;
inline constexpr std::int64_t RATE_LIMIT_RETRY_SECS = 3;
inline constexpr std::int64_t HTTP_TIMEOUT_SECS = 15;
inline constexpr std::size_t ERROR_BODY_CHARS = 200;
// A signed header that cannot travel (the API key holds a control byte, or the key or
// account is too long for one field); the REST client and the quote stream both say so.
inline constexpr std::string_view BAD_HEADER = "bad header";

// The durations of the REST client's and the quote stream's waits: settings, not a clock
// (the waits themselves run on the source's SourceClock). The defaults are the
// program's, the REST client's above and the quote stream's in exness/quote_stream.hpp;
// tests shorten them.
struct ExnessTimings {
  std::chrono::milliseconds min_request_gap{MIN_REQUEST_GAP_MS};
  std::chrono::milliseconds rate_limit_retry{std::chrono::seconds(RATE_LIMIT_RETRY_SECS)};
  std::chrono::milliseconds http_timeout{std::chrono::seconds(HTTP_TIMEOUT_SECS)};
  std::chrono::milliseconds idle_poll{IDLE_POLL_MS};
  // The back-off runs 2, 4, 8 ... 60 of these units (BACKOFF_START_SECS to BACKOFF_MAX_SECS).
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds subscribe_gap{SUBSCRIBE_GAP_MS};
  std::chrono::milliseconds ws_read_timeout{std::chrono::seconds(WS_READ_TIMEOUT_SECS)};
  std::chrono::milliseconds ws_open_timeout{std::chrono::seconds(WS_OPEN_TIMEOUT_SECS)};
};

// Where and how to reach the broker. The defaults are the system's TLS and resolver on
// port 443; tests put a test authority, a loopback resolver and a free port in place.
struct ExnessNetwork {
  std::shared_ptr<boost::asio::ssl::context> tls;
  net::Resolver resolver;
  std::uint16_t port = 443;
};

struct ExnessOptions {
  ExnessTimings timings;
  ExnessNetwork network;
};

// Trims, drops trailing "/", falls back to DEFAULT_GATEWAY and makes the scheme https.
std::string normalize_gateway(std::string_view text);

// An https address on BROKER_API_DOMAIN or a sub-domain of it, without port, query or "..".
bool is_broker_url(std::string_view text);

// The REST paths the program may send (the query is not looked at).
bool is_allowed_path(std::string_view path);

struct ExnessClient {
  std::string api_key;  // trimmed
  SigningKey signing_key;
  std::string account;   // ASCII digits
  std::string base_url;  // the access point, without trailing "/"
  std::unique_ptr<net::HttpAgent> agent;
  // The TLS connector of the agent, shared with the quote stream.
  std::shared_ptr<boost::asio::ssl::context> tls;
  ExnessOptions options;
  // The source's clock: the spacing and retry waits sleep on it, so the source's stop
  // ends them.
  SourceClockHandle clock;
  // When the previous request got its answer. Its mutex is the request-spacing lock.
  Synchronized<SteadyClock::time_point> last_request;

  ExnessClient(std::string api_key_, SigningKey key, std::string account_, std::string base_url_,
               std::unique_ptr<net::HttpAgent> agent_, ExnessOptions options_,
               SourceClockHandle clock_ = real_source_clock());
};
using ExnessClientHandle = std::shared_ptr<ExnessClient>;

SignedHeaders sign_request(const ExnessClient& client, std::string_view path,
                           std::int64_t timestamp);

// One signed GET of `base_url` + `path`: spaced from the previous request, retried once
// after HTTP 429, the reply as JSON or the error text. Lock: the request-spacing lock is
// held from the spacing wait through the sending to the reply's head (a 429's retry wait
// included), and released before the body is read. Both waits run to their end on a
// stopped source too: its REST calls keep working (a page may still hold its handle).
Result<Json> signed_get(ExnessClient& client, std::string_view path);

// "https://host/x" with ":port" after the host when the port is not 443.
std::string with_port(std::string_view url, std::uint16_t port);

}  // namespace kr
