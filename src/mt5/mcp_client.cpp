#include "mt5/mcp_client.hpp"

#include <simdjson.h>

#include <algorithm>

#include "core/encoding.hpp"
#include "mt5/mt5_credentials.hpp"

namespace kr {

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

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8_char(text, i);
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

constexpr std::string_view BAD_RESPONSE = "bad MCP response";

}  // namespace

std::optional<Json> decode_event_stream(std::string_view body, const Json& request) {
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text.push_back(body[i]);
  }
  std::vector<Json> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find("\n\n", start);
    if (stop == std::string::npos) stop = text.size();
    const std::string_view event = std::string_view(text).substr(start, stop - start);
    std::string data;
    bool any = false;
    std::size_t line_start = 0;
    while (line_start <= event.size()) {
      std::size_t line_end = event.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = event.size();
      std::string_view line = event.substr(line_start, line_end - line_start);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (any) data.push_back('\n');
        data.append(line);
        any = true;
      }
      if (line_end == event.size()) break;
      line_start = line_end + 1;
    }
    if (any) {
      if (auto value = parse_json(data);
          value && value->is_object() && (value->contains("result") || value->contains("error"))) {
        kept.push_back(std::move(*value));
      }
    }
    if (stop == text.size()) break;
    start = stop + 2;
  }
  if (kept.empty()) return std::nullopt;
  if (const auto wanted = json_unsigned_member(request, "id")) {
    for (Json& message : kept) {
      if (json_unsigned_member(message, "id") == wanted) return std::move(message);
    }
  }
  return std::move(kept.back());
}

Mt5Result<Json> decode_tool_result(const Json& result) {
  const Json* content = nullptr;
  if (result.is_object()) {
    if (const Json* it = json_member(result, "content"); it && it->is_array()) content = it;
  }
  const bool is_error = result.is_object() && result.contains("isError") &&
                        result["isError"].is_boolean() && result["isError"].get<bool>();
  if (is_error) {
    std::string text;
    if (content && !content->empty()) {
      const Json& item = content->front();
      if (item.is_object()) {
        if (const Json* it = json_member(item, "text"); it && it->is_string()) {
          text = first_chars(it->get_ref<const std::string&>(), 200);
        }
      }
    }
    return std::unexpected(Mt5Error::other("MCP tool call failed: " + text));
  }
  if (content) {
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      const Json* type = json_member(item, "type");
      if (!type || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
      const Json* text = json_member(item, "text");
      const std::string_view body = text && text->is_string()
                                        ? std::string_view(text->get_ref<const std::string&>())
                                        : std::string_view("{}");
      auto value = parse_json(body);
      if (!value) return std::unexpected(Mt5Error::other("bad tool result"));
      return std::move(*value);
    }
  }
  return Json::object();
}

Result<std::unique_ptr<Mt5Client>> Mt5Client::create(std::string url, std::string key,
                                                     Mt5ClientOptions options) {
  if (!mcp_url_port(url)) return fail("MT5 MCP url must be http://127.0.0.1:<port>/mcp");
  std::unique_ptr<McpTransport> agent = std::move(options.transport);
  if (!agent) {
    net::HttpAgentOptions http;
    http.timeout = options.timeout;
    http.body_limit = options.body_limit;
    agent = make_http_transport(std::move(http));
  }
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
  if (session.session_id) http.headers.push_back({"Mcp-Session-Id", *session.session_id});
  http.body = to_json_text(request);

  auto started = agent_->start(http);
  if (!started) {
    // A declared length above the body limit is refused with the head: a bad answer,
    // not a missing terminal.
    if (started.error() == net::TransportError::too_large) {
      return std::unexpected(Mt5Error::other(std::string(BAD_RESPONSE)));
    }
    return std::unexpected(Mt5Error::not_running());
  }
  McpTransport::Reply& reply = **started;
  const unsigned status = reply.head().status;
  if (status >= 400) {
    if (status == 400 || status == 404) return std::unexpected(Mt5Error::session_expired());
    if (status == 401) return std::unexpected(Mt5Error::key_rejected());
    return std::unexpected(Mt5Error::other("MT5 HTTP " + std::to_string(status)));
  }
  if (const std::string* id = reply.head().find("Mcp-Session-Id")) session.session_id = *id;
  const std::string* type_header = reply.head().find("Content-Type");
  const std::string content_type = type_header ? *type_header : std::string();

  auto raw = reply.read_body();
  if (!raw) return std::unexpected(Mt5Error::other(std::string(BAD_RESPONSE)));
  // Bodies are nearly always valid UTF-8 and may be megabytes: copy only to repair one.
  RawAnswer answer;
  // The vector check: the same rule as is_valid_utf8, several times faster on a long body.
  answer.body =
      simdjson::validate_utf8(raw->data(), raw->size()) ? std::move(*raw) : to_valid_utf8(*raw);
  if (is_blank(answer.body)) answer.body.clear();
  answer.event_stream = content_type.find("text/event-stream") != std::string::npos;
  return answer;
}

namespace {

// The message of a non-blank answer.
Mt5Result<Json> read_answer(const std::string& body, bool event_stream, const Json& request) {
  auto message = event_stream ? decode_event_stream(body, request) : parse_json(body);
  if (!message) return std::unexpected(Mt5Error::other(std::string(BAD_RESPONSE)));
  return std::move(*message);
}

}  // namespace

Mt5Result<std::optional<Json>> Mt5Client::mcp_post(McpSession& session, const Json& request) {
  auto raw = mcp_exchange(session, request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->body.empty()) return std::optional<Json>();
  auto message = read_answer(raw->body, raw->event_stream, request);
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<Json>(std::move(*message));
}

Mt5Result<void> Mt5Client::mcp_initialize(McpSession& session) {
  session.session_id.reset();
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
    if (answer.error().kind == Mt5Error::Kind::SessionExpired) {
      return std::unexpected(Mt5Error::not_running());
    }
    return std::unexpected(std::move(answer.error()));
  }
  if (!*answer || !(*answer)->is_object() || !(*answer)->contains("result")) {
    return std::unexpected(Mt5Error::other("MCP initialize failed"));
  }
  const Json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  auto done = mcp_post(session, notification);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Mt5Result<Mt5Client::RawAnswer> Mt5Client::call_tool_raw(std::string_view name, Json arguments,
                                                         Json& request) {
  if (std::ranges::find(MCP_TOOLS, name) == MCP_TOOLS.end()) {
    return std::unexpected(Mt5Error::tool_not_allowed(std::string(name)));
  }
  const Json params = {{"arguments", std::move(arguments)}, {"name", name}};
  auto session = session_.lock();
  if (!session->session_id) {
    if (auto ok = mcp_initialize(*session); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (int attempt = 0;; ++attempt) {
    ++session->next_id;
    request = {
        {"id", session->next_id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", params}};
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

Mt5Result<Json> Mt5Client::answer_result(const RawAnswer& raw, const Json& request) {
  if (raw.body.empty()) return std::unexpected(Mt5Error::other("empty MCP answer"));
  auto message = read_answer(raw.body, raw.event_stream, request);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!message->is_object() || !message->contains("result")) {
    return std::unexpected(Mt5Error::other("MCP error"));
  }
  return std::move((*message)["result"]);
}

// The session lock covers the exchange; the answer is read outside it.
Mt5Result<Json> Mt5Client::call_tool(std::string_view name, Json arguments) {
  Json request;
  auto raw = call_tool_raw(name, std::move(arguments), request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto result = answer_result(*raw, request);
  if (!result) return std::unexpected(std::move(result.error()));
  return decode_tool_result(*result);
}

Mt5Result<ChartHistory> Mt5Client::call_chart_history(Json arguments) {
  Json request;
  auto raw = call_tool_raw("get_chart_history", std::move(arguments), request);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!raw->event_stream && !raw->body.empty()) {
    if (auto bars = fast_chart_history(raw->body)) return std::move(*bars);
  }
  auto result = answer_result(*raw, request);
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = decode_tool_result(*result);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_chart_history(*value);
}

}  // namespace kr
