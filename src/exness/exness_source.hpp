// The Exness account as a market source: its record, the cached client (`ensure_client`),
// the instrument list and the candles walked back in windows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/market_source.hpp"
#include "core/source_clock.hpp"
#include "exness/exness_client.hpp"

namespace kr {

inline constexpr std::uint64_t MAX_HISTORY_BARS = 3000;
inline constexpr std::uint64_t CANDLES_PER_REQUEST = 1000;
inline constexpr int MAX_HISTORY_WINDOWS = 8;
inline constexpr std::int64_t MIN_LOOKBACK_MS = 31'622'400'000;  // 366 days

// Locks: `client_`, `markets_` and the status text each have their own, held only to read
// or replace the value, never across the network and never two at once; a client is
// built with none held (two callers may both build one; the later one cached wins). The
// one lock held across I/O is the client's request-spacing lock (see signed_get). The
// source's clock is shared with its REST client: the stop ends at once the quote thread's
// sleeps and stream reads; the REST client's spacing and retry waits run on it to their
// end.
class ExnessSource final : public ClockedSource {
 public:
  // Copies the four texts unchanged (the gateway already normalised); no check, no
  // network.
  static std::shared_ptr<ExnessSource> create(std::string gateway, std::string account,
                                              std::string api_key, std::string private_key,
                                              ExnessOptions options = {},
                                              SourceClockHandle clock = real_source_clock());

  ExnessSource(std::string gateway, std::string account, std::string api_key,
               std::string private_key, ExnessOptions options, SourceClockHandle clock);

  std::string_view id() const override { return "exness"; }
  std::string_view name() const override { return "Exness"; }
  Result<std::vector<MarketEntry>> symbols() override;
  Result<std::string> history(const MarketEntry& entry, std::uint32_t tf,
                              std::optional<std::int64_t> end, std::uint64_t n) override;

  const ExnessOptions& options() const { return options_; }

  // The cached client, or null before one is built.
  ExnessClientHandle cached_client() const { return client_.copy(); }
  // Puts a ready client in the cache (tests aim the source at a stand-in this way).
  void set_client(ExnessClientHandle client) { client_.set(std::move(client)); }

 private:
  friend Result<ExnessClientHandle> ensure_client(ExnessSource& source);
  // Checks the record, reads the key and asks for the access point. Holds no lock.
  Result<ExnessClientHandle> build_client() const;

  const std::string gateway_;
  const std::string account_;
  // The secrets leave the source only inside the client built from them.
  const std::string api_key_;
  const std::string private_key_;
  const ExnessOptions options_;

  Synchronized<ExnessClientHandle> client_;
  Synchronized<std::optional<std::vector<MarketEntry>>> markets_;
};
using ExnessSourceHandle = std::shared_ptr<ExnessSource>;

// The cached client, or a new one built (without any lock held) and cached. Writes the
// status on a build: "ok", or "error: " and the returned text.
Result<ExnessClientHandle> ensure_client(ExnessSource& source);

// The bars of one candles reply ("candles" items that can be read), in reply order.
std::vector<Bar> parse_candles(const Json& reply);

// "2024-03-05T07:08:09Z": UTC, milliseconds dropped.
std::string format_from_time(std::int64_t ms);

}  // namespace kr
