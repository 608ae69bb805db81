// The Exness account as a market source: its record, the cached client (`ensure_client`),
// the instrument list and the candles walked back in windows.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/market_source.hpp"
#include "exness/exness_client.hpp"

namespace kr {

inline constexpr std::uint64_t MAX_HISTORY_BARS = 3000;
inline constexpr std::uint64_t CANDLES_PER_REQUEST = 1000;
inline constexpr int MAX_HISTORY_WINDOWS = 8;
inline constexpr std::int64_t MIN_LOOKBACK_MS = 31'622'400'000;  // 366 days

class ExnessSource final : public MarketSource {
 public:
  // Copies the four texts unchanged (the gateway already normalised); no check, no
  // network.
  static std::shared_ptr<ExnessSource> create(std::string gateway, std::string account,
                                              std::string api_key, std::string private_key,
                                              ExnessOptions options = {});

  ExnessSource(std::string gateway_, std::string account_, std::string api_key_,
               std::string private_key_, ExnessOptions options_);

  std::string_view id() const override { return "exness"; }
  std::string_view name() const override { return "Exness"; }
  std::string status() const override { return status_text.get(); }
  Result<std::vector<MarketEntry>> symbols() override;
  Result<Json> history(const MarketEntry& entry, std::uint32_t tf, std::optional<std::int64_t> end,
                       std::uint64_t n) override;
  std::vector<std::uint32_t> timeframes() const override { return default_timeframes(); }
  void stop() override { stop_flag.exchange(true); }

  const std::string gateway;
  const std::string account;
  const std::string api_key;
  const std::string private_key;
  const ExnessOptions options;

  Synchronized<ExnessClientHandle> client;
  Synchronized<std::optional<std::vector<MarketEntry>>> markets;
  StatusText status_text;
  std::atomic<bool> stop_flag{false};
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
