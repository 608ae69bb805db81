/*
 * Runs tool calls on a terminal's MCP server. call_tool_text takes the session lock, shakes hands
 * when there is no session id, posts a tools/call and re-handshakes once on SessionExpired, then
 * reads the answer body after the lock is released. mcp_exchange is the single HTTP step: it turns
 * transport failures and HTTP statuses into Mt5Error kinds and stores any Mcp-Session-Id in the
 * shared session. The ToolCaller methods then read the returned text, either with the general
 * reader or straight into chart bars.
 */
#include "mt5/mcp_client.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "mt5/mt5_credentials.hpp"

namespace kr {

// Other gives its detail alone; ToolNotAllowed puts the tool name after its fixed two-language
// text.
std::string mt5_error_text(const Mt5Error& error) {
  switch (error.kind) {
    case Mt5Error::Kind::NotRunning:
      return "MT5 chưa mở hoặc chưa bật MCP / MT5 not running or MCP off";
    case Mt5Error::Kind::KeyRejected:
      return "MT5 từ chối khoá / MT5 rejected the key";
    case Mt5Error::Kind::SessionExpired:
      return "phiên MCP hết hạn / MCP session expired";
    case Mt5Error::Kind::ToolNotAllowed:
      return "công cụ không được phép / tool not allowed: " + error.detail;
    case Mt5Error::Kind::Other:
      break;
  }
  return error.detail;
}

namespace {

// Walks code points rather than bytes, so Unicode spaces beyond ASCII also count as blank; an
// empty text is blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8_char(text, i);
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view BAD_RESPONSE = "bad MCP response";
constexpr std::string_view BAD_TOOL_RESULT = "bad tool result";

}  // namespace

// The tool text ("{}" when there was no text item) must parse as JSON; otherwise the call fails as
// Other with "bad tool result".
Mt5Result<Json> ToolCaller::call_tool(std::string_view name, Json arguments) {
  auto text = call_tool_text(name, std::move(arguments));
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse_json(*text);
  if (!value) return std::unexpected(Mt5Error::other(std::string(BAD_TOOL_RESULT)));
  return std::move(*value);
}

// Builds no Json value: read_chart_history reads the text into bars directly and gives nullopt
// only when the text is not JSON.
Mt5Result<ChartHistory> ToolCaller::call_chart_history(Json arguments) {
  auto text = call_tool_text("get_chart_history", std::move(arguments));
  if (!text) return std::unexpected(std::move(text.error()));
  auto history = read_chart_history(*text);
  if (!history) return std::unexpected(Mt5Error::other(std::string(BAD_TOOL_RESULT)));
  return std::move(*history);
}

Result<std::unique_ptr<Mt5Client>> Mt5Client::create(std::string url, std::string key,
                                                     Mt5ClientOptions options) {
  // Checks only the url's form and connects to nothing, so a missing terminal shows up on the
  // first call as NotRunning.
  if (!mcp_url_port(url)) return fail("MT5 MCP url must be http://127.0.0.1:<port>/mcp");
  std::unique_ptr<McpTransport> agent = std::move(options.transport);
  // A transport given in the options wins; timeout and body_limit apply only to the HttpAgent
  // built here.
  if (!agent) {
    net::HttpAgentOptions http;
    http.timeout = options.timeout;
    http.body_limit = options.body_limit;
    agent = make_http_transport(std::move(http));
  }
  // Uses new rather than make_unique because the constructor is private.
  return std::unique_ptr<Mt5Client>(
      new Mt5Client(std::move(url), std::move(key), std::move(agent)));
}

Mt5Client::Mt5Client(std::string url, std::string key, std::unique_ptr<McpTransport> agent)
    : url_(std::move(url)), key_(std::move(key)), agent_(std::move(agent)) {}

Mt5Result<Mt5Client::RawAnswer> Mt5Client::mcp_exchange(McpSession& session, const Json& request) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = url_;
  http.headers.push_back({"Content-Type", "application/json"});
  http.headers.push_back({"Accept", "application/json, text/event-stream"});
  http.headers.push_back({"MCP-Protocol-Version", std::string(MCP_PROTOCOL_VERSION)});
  http.headers.push_back({"Authorization", "Bearer " + key_});
  // Sent only once an earlier answer's head has stored an id; mcp_initialize resets it, so
  // initialize itself goes without one.
  if (session.session_id) http.headers.push_back({"Mcp-Session-Id", *session.session_id});
  http.body = to_json_text(request);

  auto started = agent_->start(http);
  if (!started) {
    // A declared length above the body limit is refused with the head: a bad answer,
    // not a missing terminal.
    if (started.error() == net::TransportError::too_large) {
      return std::unexpected(Mt5Error::other(std::string(BAD_RESPONSE)));
    }
    // Any other start failure reads as the terminal not running.
    return std::unexpected(Mt5Error::not_running());
  }
  McpTransport::Reply& reply = **started;
  const unsigned status = reply.head().status;
  if (status >= 400) {
    // Both 400 and 404 count as a lost session. call_tool_raw answers that with one re-handshake,
    // while mcp_initialize reports it as NotRunning.
    if (status == 400 || status == 404) return std::unexpected(Mt5Error::session_expired());
    if (status == 401) return std::unexpected(Mt5Error::key_rejected());
    return std::unexpected(Mt5Error::other("MT5 HTTP " + std::to_string(status)));
  }
  // Stored before the body is read, so a later body failure still keeps the new id for the next
  // request.
  if (const std::string* id = reply.head().find("Mcp-Session-Id")) session.session_id = *id;
  const std::string* type_header = reply.head().find("Content-Type");
  const std::string content_type = type_header ? *type_header : std::string();

  auto raw = reply.read_body();
  // Any failure while reading the body is a bad answer, not a missing terminal.
  if (!raw) return std::unexpected(Mt5Error::other(std::string(BAD_RESPONSE)));
  // Bodies are nearly always valid UTF-8 and may be megabytes: copy only to repair one.
  RawAnswer answer;
  answer.body = is_valid_utf8(*raw) ? std::move(*raw) : to_valid_utf8(*raw);
  // A blank body is cleared so callers test empty(): mcp_post then gives nullopt and
  // call_tool_text fails with "empty MCP answer".
  if (is_blank(answer.body)) answer.body.clear();
  // A substring match, so parameters after the media type do not matter; any other type is read as
  // one plain JSON body.
  answer.event_stream = content_type.find("text/event-stream") != std::string::npos;
  return answer;
}

namespace {

// The message of a non-blank answer.
Mt5Result<McpMessage> read_answer(const std::string& body, bool event_stream,
                                  std::optional<std::uint64_t> request_id) {
  // request_id picks, among an event stream's kept messages, the one answering this request, else
  // the last kept one.
  auto message = read_mcp_answer(body, event_stream, request_id);
  if (!message) return std::unexpected(Mt5Error::other(std::string(BAD_RESPONSE)));
  return std::move(*message);
}

}  // namespace

Mt5Result<std::optional<McpMessage>> Mt5Client::mcp_post(McpSession& session, const Json& request) {
  auto raw = mcp_exchange(session, request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->body.empty()) return std::optional<McpMessage>();
  auto message = read_answer(raw->body, raw->event_stream, json_unsigned_member(request, "id"));
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<McpMessage>(std::move(*message));
}

Mt5Result<void> Mt5Client::mcp_initialize(McpSession& session) {
  // Dropping the old id sends initialize without Mcp-Session-Id; the answer's head supplies the
  // new one.
  session.session_id.reset();
  // next_id is shared with tool calls, so each request of the session, handshake included, gets a
  // fresh id.
  ++session.next_id;
  Json request = {
      {"id", session.next_id},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"capabilities", Json::object()},
        {"clientInfo", {{"name", CLIENT_NAME}, {"version", CLIENT_VERSION}}},
        {"protocolVersion", MCP_PROTOCOL_VERSION}}},
  };
  auto answer = mcp_post(session, request);
  if (!answer) {
    // A 400 or 404 to initialize is not retried as an expired session; it is reported as
    // NotRunning.
    if (answer.error().kind == Mt5Error::Kind::SessionExpired) {
      return std::unexpected(Mt5Error::not_running());
    }
    return std::unexpected(std::move(answer.error()));
  }
  // Fails the handshake on a blank body or on a message without "result", such as an error answer.
  if (!*answer || !(*answer)->has_result) {
    return std::unexpected(Mt5Error::other("MCP initialize failed"));
  }
  const Json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // Only an error from mcp_post fails here: a blank or any readable answer to the notification is
  // accepted.
  auto done = mcp_post(session, notification);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Mt5Result<Mt5Client::RawAnswer> Mt5Client::call_tool_raw(std::string_view name, Json arguments,
                                                         std::uint64_t& id) {
  // Names outside MCP_TOOLS fail before the lock is taken or anything is sent.
  if (std::ranges::find(MCP_TOOLS, name) == MCP_TOOLS.end()) {
    return std::unexpected(Mt5Error::tool_not_allowed(std::string(name)));
  }
  const Json params = {{"arguments", std::move(arguments)}, {"name", name}};
  // The lock is held until return, so the handshakes, id numbering and exchanges of concurrent
  // calls never interleave.
  auto session = session_.lock();
  if (!session->session_id) {
    if (auto ok = mcp_initialize(*session); !ok) return std::unexpected(std::move(ok.error()));
  }
  // At most two sends: attempt 0, then after a SessionExpired one re-handshake and attempt 1. A
  // second SessionExpired is returned as is.
  for (int attempt = 0;; ++attempt) {
    // Written through the reference on each attempt, so the caller matches the answer against the
    // id actually sent last.
    id = ++session->next_id;
    const Json request = {
        {"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", params}};
    auto answer = mcp_exchange(*session, request);
    if (!answer) {
      if (answer.error().kind == Mt5Error::Kind::SessionExpired && attempt == 0) {
        if (auto ok = mcp_initialize(*session); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        continue;
      }
      return std::unexpected(std::move(answer.error()));
    }
    return std::move(*answer);
  }
}

// The session lock covers the exchange; the answer is read outside it.
Mt5Result<std::string> Mt5Client::call_tool_text(std::string_view name, Json arguments) {
  std::uint64_t id = 0;
  auto raw = call_tool_raw(name, std::move(arguments), id);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Unlike mcp_post, a blank body is an error here, because a tools/call needs an answer.
  if (raw->body.empty()) return std::unexpected(Mt5Error::other("empty MCP answer"));
  auto message = read_answer(raw->body, raw->event_stream, id);
  if (!message) return std::unexpected(std::move(message.error()));
  // A JSON-RPC error message (no "result") gives only the generic "MCP error" text.
  if (!message->has_result) return std::unexpected(Mt5Error::other("MCP error"));
  // tool_text already holds the "MCP tool call failed: " text that read_mcp_answer built from the
  // first content item.
  if (message->tool_failed) return std::unexpected(Mt5Error::other(std::move(message->tool_text)));
  return std::move(message->tool_text);
}

}  // namespace kr
