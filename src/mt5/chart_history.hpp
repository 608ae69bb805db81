// A get_chart_history answer as the MT5 source reads it, from the tool's value or, for
// the large answers of long histories, straight from the JSON-RPC message's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/market.hpp"

namespace kr {

struct ChartHistory {
  // The readable items, in answer order, with their times in server time.
  std::vector<Bar> bars;
  // "data_available_from", when it is a readable time text.
  std::optional<std::int64_t> available_from;
};

// From the tool's value: "history" items with a readable "time" text and "open", "high",
// "low" and "close" numbers; "tick_volume" when it is a number above 0, else 0.
ChartHistory read_chart_history(const Json& result);

// The same read straight from a whole JSON-RPC answer (an object with a "result" whose
// "content" holds the text item), without building either value. nullopt when the
// answer is anything but a plain successful one, or not read here (errors, unusual
// shapes, escapes in the tool's own strings, nesting near the limit, numbers beyond 64
// bits): the caller then takes the general path, which decides.
std::optional<ChartHistory> fast_chart_history(std::string_view message);

}  // namespace kr
