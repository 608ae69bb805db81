// The terminal's answers as the MCP client reads them: the JSON-RPC message of an answer
// body (a plain JSON body or an event stream), the tool's text inside it, and a chart
// history's text read straight into bars. All of it is read with simdjson's DOM under the
// general reader's rules (core/json.hpp): strict JSON with nothing but white space after
// the value, no byte-order mark and no NUL byte, nesting up to MAX_JSON_DEPTH, integers of
// 64 bits taken as such and any other number as the nearest double, the last of a
// repeated key counting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/market.hpp"

namespace kr {

// One JSON-RPC message, as far as the client reads it.
struct McpMessage {
  bool is_object = false;
  bool has_result = false;
  bool has_error = false;
  std::optional<std::uint64_t> id;  // "id" when it is a non-negative integer
  // From "result", for a tools/call answer: the text of the first content item of type
  // "text" ("{}" when that item's text is no string, or when there is no such item), or,
  // when "isError" is true, the error text: "MCP tool call failed: " and the first 200
  // characters of the first item's text.
  bool tool_failed = false;
  std::string tool_text = "{}";
};

// The message of a non-blank answer body: the whole body as one JSON value, or from an
// event stream the kept message (one with "result" or "error") whose id is `request_id`,
// else the last one kept. nullopt when there is none: "bad MCP response".
std::optional<McpMessage> read_mcp_answer(std::string_view body, bool event_stream,
                                          std::optional<std::uint64_t> request_id);

struct ChartHistory {
  // The readable items, in answer order, with their times in server time.
  std::vector<Bar> bars;
  // "data_available_from", when it is a readable time text.
  std::optional<std::int64_t> available_from;
};

// A get_chart_history tool text: "history" items with a readable "time" text and "open",
// "high", "low" and "close" numbers; "tick_volume" when it is a number above 0, else 0.
// nullopt when the text is not JSON: "bad tool result".
std::optional<ChartHistory> read_chart_history(std::string_view text);

}  // namespace kr
