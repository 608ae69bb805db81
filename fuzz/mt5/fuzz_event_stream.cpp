// Any answer body goes through the client's reader, as a JSON body and as an event
// stream, without crashing; a message chosen from a stream always has "result" or
// "error"; a chosen tool text goes through the history reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encoding.hpp"
#include "mt5/mcp_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body =
      kr::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto message = kr::read_mcp_answer(body, true, size % 16)) {
    if (!message->is_object || !(message->has_result || message->has_error)) std::abort();
    if (!message->tool_failed) (void)kr::read_chart_history(message->tool_text);
  }
  if (auto message = kr::read_mcp_answer(body, false, std::nullopt)) {
    if ((message->has_result || message->has_error || message->id) && !message->is_object)
      std::abort();
  }
  (void)kr::read_chart_history(body);
  return 0;
}
