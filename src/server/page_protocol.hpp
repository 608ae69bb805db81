// The page protocol: one JSON request in, one JSON reply out, and the key lookup that
// "sub", "unsub" and "klines" share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "server/bridge_state.hpp"

namespace kr {

inline constexpr std::uint64_t DEFAULT_BAR_COUNT = 500;
inline constexpr std::string_view PROTOCOL_VERSION = "0.1.0";

// The source whose id is the key's prefix (lower-cased) and its entry with exactly this
// key; nullopt when there is none or the source's market list fails.
std::optional<std::pair<SourceHandle, MarketEntry>> resolve_market(const BridgeState& bridge,
                                                                   std::string_view key);

// {"error": text, "id": id, "ok": false}
Json error_reply(const Json& id, std::string text);

// The compact text of the reply to one Text message of page `page_id`; "sub" and "unsub"
// change that page's entry in bridge.pages. A "klines" reply carries the source's bar
// text as it is. Never throws.
std::string page_reply_text(BridgeState& bridge, std::uint64_t page_id, std::string_view text);

}  // namespace kr
