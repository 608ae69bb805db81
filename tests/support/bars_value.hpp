// A history result's bar text as a value, for tests that look into the bars.
#pragma once

#include <string>
#include <utility>

#include "core/json.hpp"
#include "platform/result.hpp"

namespace kr::test {

inline Result<Json> bars_value(Result<std::string> bars) {
  if (!bars) return fail(std::move(bars.error()));
  auto value = parse_json(*bars);
  if (!value || !value->is_array()) return fail("not a JSON array of bars: " + *bars);
  return std::move(*value);
}

}  // namespace kr::test
