// The bridge's way into a MetaTrader 5 terminal: JSON-RPC 2.0 over the terminal's MCP
// server on loopback, one message per HTTP POST, answers as JSON or as an event stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/synchronized.hpp"
#include "mt5/mcp_answer.hpp"
#include "net/http_client.hpp"
#include "platform/result.hpp"

namespace kr {

// The error of one exchange with the terminal.
struct Mt5Error {
  enum class Kind { NotRunning, KeyRejected, SessionExpired, ToolNotAllowed, Other };
  Kind kind = Kind::Other;
  std::string detail;  // the tool name (ToolNotAllowed) or the text (Other)

  static Mt5Error not_running() { return {Kind::NotRunning, {}}; }
  static Mt5Error key_rejected() { return {Kind::KeyRejected, {}}; }
  static Mt5Error session_expired() { return {Kind::SessionExpired, {}}; }
  static Mt5Error tool_not_allowed(std::string name) {
    return {Kind::ToolNotAllowed, std::move(name)};
  }
  static Mt5Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  friend bool operator==(const Mt5Error&, const Mt5Error&) = default;
};

// The error's display form, as shown in the source's status text.
std::string mt5_error_text(const Mt5Error& error);

template <class T>
using Mt5Result = std::expected<T, Mt5Error>;

inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::string_view CLIENT_NAME = "kestrova-bridge";
inline constexpr std::string_view CLIENT_VERSION = "0.1.0";

// The only tools the bridge may call.
inline constexpr std::array<std::string_view, 5> MCP_TOOLS{
    "get_marketwatch_symbols", "get_chart_history", "get_chart_ticks_history",
    "get_trading_account_info", "get_time_information"};

// The HTTP exchange as the client needs it: the head first, then the body on demand.
// The real one is an HttpAgent; tests may put their own in place.
class McpTransport {
 public:
  class Reply {
   public:
    virtual ~Reply() = default;
    virtual const net::HttpHead& head() const = 0;
    virtual std::expected<std::string, net::TransportError> read_body() = 0;
  };
  virtual ~McpTransport() = default;
  virtual std::expected<std::unique_ptr<Reply>, net::TransportError> start(
      const net::HttpRequest& request) = 0;
};

// An HttpAgent behind the transport seam.
std::unique_ptr<McpTransport> make_http_transport(net::HttpAgentOptions options);

// Whatever can run a tool call: the client, or a stand-in in tests of the source.
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  // One tool call: the text of the tool's first text item ("{}" when it has none).
  virtual Mt5Result<std::string> call_tool_text(std::string_view name, Json arguments) = 0;
  // The tool's value: its text read by the general reader.
  Mt5Result<Json> call_tool(std::string_view name, Json arguments);
  // get_chart_history, its text read straight into bars.
  Mt5Result<ChartHistory> call_chart_history(Json arguments);
};

struct McpSession {
  std::optional<std::string> session_id;
  std::uint64_t next_id = 0;
};

struct Mt5ClientOptions {
  std::chrono::milliseconds timeout{15'000};  // the whole request
  std::size_t body_limit = 10u << 20;
  std::unique_ptr<McpTransport> transport;  // null: an HttpAgent with the two values above
};

class Mt5Client final : public ToolCaller {
 public:
  // Fails with "MT5 MCP url must be http://127.0.0.1:<port>/mcp" when the url has another
  // form. Touches no network.
  static Result<std::unique_ptr<Mt5Client>> create(std::string url, std::string key,
                                                   Mt5ClientOptions options = {});

  // One tool call of MCP_TOOLS: the handshake when there is no session, the request, and
  // one re-handshake and resend when the session has expired. The session lock covers
  // all of that; the answer is read outside it.
  Mt5Result<std::string> call_tool_text(std::string_view name, Json arguments) override;

  const std::string& url() const { return url_; }
  McpSession session_copy() const { return session_.copy(); }

 private:
  Mt5Client(std::string url, std::string key, std::unique_ptr<McpTransport> agent);

  // An answer's body as it came (UTF-8 repaired), before it is read.
  struct RawAnswer {
    std::string body;  // empty: the body was blank
    bool event_stream = false;
  };

  Mt5Result<void> mcp_initialize(McpSession& session);
  Mt5Result<RawAnswer> mcp_exchange(McpSession& session, const Json& request);
  // nullopt: the answer's body was blank.
  Mt5Result<std::optional<McpMessage>> mcp_post(McpSession& session, const Json& request);
  // The tools/call exchange under the session lock; `id` is the id last sent.
  Mt5Result<RawAnswer> call_tool_raw(std::string_view name, Json arguments, std::uint64_t& id);

  std::string url_;
  std::string key_;
  std::unique_ptr<McpTransport> agent_;
  Synchronized<McpSession> session_;
};

}  // namespace kr
