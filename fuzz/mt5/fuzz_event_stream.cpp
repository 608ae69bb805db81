// Any answer body goes through the event-stream decoder and the tool-result decoder
// without crashing; a chosen message is always one that has "result" or "error".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encoding.hpp"
#include "mt5/mcp_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body =
      kr::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const kr::Json request = {{"id", size % 16}, {"jsonrpc", "2.0"}, {"method", "tools/call"}};
  if (auto message = kr::decode_event_stream(body, request)) {
    if (!message->is_object() || !(message->contains("result") || message->contains("error")))
      std::abort();
    if (message->contains("result")) (void)kr::decode_tool_result((*message)["result"]);
  }
  if (auto value = kr::parse_json(body)) (void)kr::decode_tool_result(*value);
  return 0;
}
