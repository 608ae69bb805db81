/*
 * Turns the account record into a connected ExnessClient and serves the instrument list and candle
 * history through it. ensure_client returns the cached client or calls build_client. build_client
 * checks the record, parses the key and asks the gateway for the account's access point, which
 * then replaces base_url. symbols and history both go through ensure_client and signed_get.
 * symbols caches its first successful list. history walks back from the end time in windows of N
 * bars, paging forward within each window, until it has enough bars, has looked back far enough or
 * has used MAX_HISTORY_WINDOWS windows.
 */
#include "exness/exness_source.hpp"

#include <algorithm>

#include "core/civil_time.hpp"
#include "core/encoding.hpp"
#include "core/saturating.hpp"
#include "exness/timestamp.hpp"

namespace kr {

// Every local check (account, TLS, gateway, key) runs before the one network call, so a bad record
// fails without contacting the broker. The account is trimmed and must be non-empty ASCII digits;
// that trimmed form is what the client keeps and sends.
Result<ExnessClientHandle> ExnessSource::build_client() const {
  const std::string_view account = trim_unicode_space(account_);
  if (account.empty() || !std::ranges::all_of(account, [](char c) { return c >= '0' && c <= '9'; }))
    return fail("số tài khoản chỉ gồm chữ số / account id must be digits");

  // A TLS context set in the options wins over the system one. The chosen context goes to the HTTP
  // agent and is also kept on the client for the quote stream.
  auto tls = options_.network.tls ? options_.network.tls : net::make_system_tls_context();
  if (!tls) return fail("TLS của hệ thống không dùng được / system TLS unavailable");

  // The gateway is checked as stored, not normalised here; a trailing '/' passes this check and is
  // stripped from base_url below.
  if (!is_broker_url(gateway_))
    return fail("địa chỉ Exness không hợp lệ / not an Exness API address");

  net::HttpAgentOptions agent_options;
  agent_options.timeout = options_.timings.http_timeout;
  agent_options.tls = tls;
  agent_options.resolver = options_.network.resolver;
  auto agent = std::make_unique<net::HttpAgent>(std::move(agent_options));

  std::string api_key(trim_unicode_space(api_key_));

  // A key that cannot be parsed fails with the parser's own error text.
  auto key = parse_private_key(private_key_);
  if (!key) return fail(std::move(key.error()));

  std::string base_url = gateway_;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  auto client =
      std::make_shared<ExnessClient>(std::move(api_key), std::move(*key), std::string(account),
                                     std::move(base_url), std::move(agent), options_, clock());
  client->tls = std::move(tls);

  // This first request goes to the gateway, since base_url still holds it; it is spaced and signed
  // like any later request.
  auto reply = signed_get(*client, "/v1/trading/access-point?account_id=" + client->account);
  if (!reply) return fail(std::move(reply.error()));
  const Json* point = nullptr;
  // A reply that is not an object, or that lacks a string "access_point", is refused.
  if (reply->is_object()) {
    auto it = reply->find("access_point");
    if (it != reply->end() && it->is_string()) point = &*it;
  }
  if (point == nullptr) return fail("Exness không trả access_point / no access_point");
  std::string access = point->get<std::string>();
  // The access point gets the same broker-host check as the gateway, because later REST requests
  // and the quote stream URL are built from it.
  if (!is_broker_url(access))
    return fail("access_point không phải máy chủ Exness / access_point is not an Exness host");
  while (!access.empty() && access.back() == '/') access.pop_back();
  // Not shared yet, so the one field that must never change afterwards may still move.
  client->base_url = std::move(access);
  return client;
}

std::shared_ptr<ExnessSource> ExnessSource::create(std::string gateway, std::string account,
                                                   std::string api_key, std::string private_key,
                                                   ExnessOptions options, SourceClockHandle clock) {
  return std::make_shared<ExnessSource>(std::move(gateway), std::move(account), std::move(api_key),
                                        std::move(private_key), std::move(options),
                                        std::move(clock));
}

ExnessSource::ExnessSource(std::string gateway, std::string account, std::string api_key,
                           std::string private_key, ExnessOptions options, SourceClockHandle clock)
    : ClockedSource(std::move(clock)),
      gateway_(std::move(gateway)),
      account_(std::move(account)),
      api_key_(std::move(api_key)),
      private_key_(std::move(private_key)),
      options_(std::move(options)) {}

// Two callers that both find the cache empty each build a client, each with its own access-point
// request; the later set wins, and each caller returns the client it built. A failed build is not
// cached, so the next call tries again.
Result<ExnessClientHandle> ensure_client(ExnessSource& source) {
  if (auto cached = source.client_.copy()) return cached;
  auto built = source.build_client();
  if (!built) {
    source.set_status_error(built.error());
    return built;
  }
  source.client_.set(*built);
  source.set_status_ok();
  return built;
}

// Only a successful reply is cached, and it is cached even when no instrument passes the filters,
// so that list is not requested again. Items that are not strings or not valid symbols are
// skipped.
Result<std::vector<MarketEntry>> ExnessSource::symbols() {
  if (auto cached = markets_.copy()) return std::move(*cached);
  auto c = ensure_client(*this);
  if (!c) return fail(std::move(c.error()));
  auto reply = signed_get(**c, "/v1/configuration/accounts/" + (*c)->account + "/instruments");
  if (!reply) return fail(std::move(reply.error()));
  std::vector<MarketEntry> list;
  if (reply->is_object()) {
    auto it = reply->find("instruments");
    if (it != reply->end() && it->is_array()) {
      for (const Json& item : *it) {
        if (!item.is_string()) continue;
        const auto& name = item.get_ref<const std::string&>();
        if (!is_valid_symbol(name)) continue;
        list.push_back({market_key("exness", name), "exness", name});
      }
    }
  }
  markets_.set(list);
  return list;
}

// An item is kept only with a parseable "time" string and four numeric prices. Prices come from
// its "bid" member when it has one, else from the item itself. Volume is read from the item, and a
// missing or negative volume becomes 0.
std::vector<Bar> parse_candles(const Json& reply) {
  std::vector<Bar> bars;
  if (!reply.is_object()) return bars;
  auto items = reply.find("candles");
  if (items == reply.end() || !items->is_array()) return bars;
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    auto time = item.find("time");
    if (time == item.end() || !time->is_string()) continue;
    auto t = parse_timestamp(time->get_ref<const std::string&>());
    if (!t) continue;
    auto bid = item.find("bid");
    const Json& prices = bid != item.end() ? *bid : item;
    auto o = json_number_member(prices, "open");
    auto h = json_number_member(prices, "high");
    auto l = json_number_member(prices, "low");
    auto c = json_number_member(prices, "close");
    if (!o || !h || !l || !c) continue;
    const double v = std::max(json_number_member(item, "volume").value_or(0.0), 0.0);
    bars.push_back({*t, *o, *h, *l, *c, v});
  }
  return bars;
}

std::string format_from_time(std::int64_t ms) { return format_civil_time(ms) + "Z"; }

Result<std::string> ExnessSource::history(const MarketEntry& entry, std::uint32_t tf,
                                          std::optional<std::int64_t> end, std::uint64_t n) {
  auto c = ensure_client(*this);
  if (!c) return fail(std::move(c.error()));
  ExnessClient& cl = **c;
  const Timeframe* frame = find_timeframe(tf);
  if (frame == nullptr) return fail("khung không hỗ trợ / unsupported time frame");
  const std::string& symbol = entry.symbol;
  if (!is_valid_symbol(symbol)) return fail("mã không hợp lệ / bad symbol");

  // Example: n = 500 and tf = 60 give tf_ms = 60000 and span = 30,000,000 ms. R = 500 / 1000 + 2 =
  // 2 requests per window, and L = max(120,000,000, MIN_LOOKBACK_MS) = 31,622,400,000 ms.
  const std::int64_t E = end.value_or(clock()->wall_ms());
  // An n of 0 becomes 1, and anything over MAX_HISTORY_BARS is cut to it.
  const std::uint64_t N = std::clamp<std::uint64_t>(n, 1, MAX_HISTORY_BARS);
  const std::int64_t tf_ms = std::int64_t{tf} * 1000;
  const std::int64_t span = static_cast<std::int64_t>(N) * tf_ms;
  const std::uint64_t R = N / CANDLES_PER_REQUEST + 2;
  const std::int64_t L = std::max(4 * span, MIN_LOOKBACK_MS);

  // A "#" (allowed in symbols) would start the URL's fragment and cut the query, so it
  // alone is percent-encoded; the other symbol characters are unreserved in a URL.
  std::string query_symbol;
  for (char ch : symbol) query_symbol += ch == '#' ? std::string("%23") : std::string(1, ch);
  const std::string prefix = "/v1/market-data/accounts/" + cl.account +
                             "/candles?instrument=" + query_symbol +
                             "&price_type=bid&timeframe=" + std::string(frame->name) + "&from=";
  // A page's end can be anything: the window bounds saturate rather than wrap.
  std::vector<Bar> collected;
  // W is the current window's exclusive end. Each window covers [W - span, W), and the next one
  // ends where this one started.
  std::int64_t W = E;
  for (int windows = 1;; ++windows) {
    const std::int64_t S = sub_sat(W, span);
    std::int64_t from = S;
    std::vector<Bar> window_bars;
    // Pages of CANDLES_PER_REQUEST bars are asked for from the window's start forward, and only
    // bars inside [S, W) are kept.
    for (std::uint64_t requests = 0;;) {
      auto reply = signed_get(
          cl, prefix + format_from_time(from) + "&count=" + std::to_string(CANDLES_PER_REQUEST));
      if (!reply) return fail(std::move(reply.error()));
      std::vector<Bar> page = parse_candles(*reply);
      sort_unique_bars(page);
      // An empty page ends the window without counting as a request.
      if (page.empty()) break;
      for (const Bar& bar : page)
        if (S <= bar.t && bar.t < W) window_bars.push_back(bar);
      ++requests;
      // A short page means nothing follows it, so the window is done.
      if (page.size() < CANDLES_PER_REQUEST) break;
      // The next page starts one frame after the last bar received. Paging stops at the window end
      // or after R requests.
      from = add_sat(page.back().t, tf_ms);
      if (!(from < W && requests < R)) break;
    }
    // The older window's bars go in front of those collected so far.
    window_bars.insert(window_bars.end(), collected.begin(), collected.end());
    collected = std::move(window_bars);
    // The walk stops once N bars are in, once the window start lies L or more before E, or after
    // MAX_HISTORY_WINDOWS windows. A window that found nothing still moves W back.
    if (collected.size() >= N || sub_sat(E, S) >= L || windows == MAX_HISTORY_WINDOWS) break;
    W = S;
  }
  // Overlapping pages can repeat bars, so the sort removes duplicates; only the last N bars are
  // kept. For example, 1200 collected with N = 1000 drops the first 200.
  sort_unique_bars(collected);
  if (collected.size() > N)
    collected.erase(collected.begin(), collected.end() - static_cast<std::ptrdiff_t>(N));
  return bars_to_json(collected);
}

}  // namespace kr
