// The program's JSON readers take the same texts: a tool's text is JSON to the chart
// history's reader (simdjson) exactly when it is JSON to the general reader (nlohmann),
// and a settings record is read only from a text that is JSON.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "mt5/mcp_answer.hpp"
#include "store/flat_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both roads repair UTF-8 before they read.
  const std::string text =
      kr::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool general = kr::parse_json(text).has_value();
  if (kr::read_chart_history(text).has_value() != general) std::abort();
  static constexpr std::array<kr::FlatField, 2> fields{{{"a", true, false}, {"b", false, false}}};
  if (kr::read_flat_record(text, fields, 0) && !general) std::abort();
  return 0;
}
