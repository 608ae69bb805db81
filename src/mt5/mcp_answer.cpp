#include "mt5/mcp_answer.hpp"

#include <simdjson.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "mt5/mt5_time.hpp"

namespace kr {

namespace {

namespace dom = simdjson::dom;

// The text as one JSON value, as the general reader reads it, or nullopt when it is not
// JSON. simdjson's DOM checks the whole text before it gives the value (strict JSON, one
// value with nothing but white space after it, every string and number read, nesting up
// to MAX_JSON_DEPTH) and keeps every member of an object in order, a repeated key's too,
// so the readers below take the last. It refuses two forms the general reader reads:
// integers beyond 64 bits and exponents of 20 digits or more. A text it refuses is read
// from the general reader's writing of it, where those are doubles, when the general
// reader takes it. The value lives in the thread's parser until the thread reads its
// next text.
std::optional<dom::element> read_text(std::string_view text) {
  if (!may_be_json(text)) return std::nullopt;
  // The buffers (several times the text) are kept for the thread's next answer:
  // allocating them afresh for each long history costs more than reading it. The
  // nesting limit is set with the first buffers and kept when they grow.
  thread_local dom::parser parser;
  if (parser.max_depth() != MAX_JSON_DEPTH && parser.allocate(text.size(), MAX_JSON_DEPTH))
    return std::nullopt;
  dom::element root;
  if (!parser.parse(text.data(), text.size()).get(root)) return root;
  const auto value = parse_json(text);
  if (!value) return std::nullopt;
  const std::string rewritten = to_json_text(*value);
  if (parser.parse(rewritten).get(root)) return std::nullopt;
  return root;
}

std::optional<std::string_view> string_of(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text)) return std::nullopt;
  return text;
}

// A number as the general reader gives it: an integer of 64 bits (signed or not) turned
// into a double, any other number read as the nearest double (so "-0" is 0, "-0.0" is
// -0).
std::optional<double> number_of(dom::element value) {
  if (double number = 0; !value.get_double().get(number)) return number;
  return std::nullopt;
}

// A non-negative integer, the way the general reader tells one: nullopt for any other
// value (a negative or fractional number, a number beyond 64 bits, a string...).
std::optional<std::uint64_t> unsigned_of(dom::element value) {
  if (std::uint64_t v = 0; !value.get_uint64().get(v)) return v;
  return std::nullopt;
}

// What "result" says about the tool call. In each object the last of a repeated key
// counts, as it does for the general reader.
struct ResultReading {
  std::optional<bool> is_error;
  // The first content item's text ("" when it is no string), for a failed call.
  std::optional<std::string_view> first_text;
  // The text of the first item of type "text" ("{}" when it is no string).
  std::optional<std::string_view> tool_text;
};

ResultReading read_result(dom::element result) {
  ResultReading out;
  dom::object members;
  if (result.get_object().get(members)) return out;
  std::optional<dom::array> content;
  for (const auto [key, value] : members) {
    if (key == "isError") {
      bool flag = false;
      out.is_error = value.get_bool().get(flag) ? std::nullopt : std::optional(flag);
    } else if (key == "content") {
      dom::array items;
      content = value.get_array().get(items) ? std::nullopt : std::optional(items);
    }
  }
  if (!content) return out;
  bool first = true;
  for (const dom::element item : *content) {
    std::optional<std::string_view> type, text;
    if (dom::object fields; !item.get_object().get(fields)) {
      for (const auto [key, value] : fields) {
        if (key == "type") type = string_of(value);
        if (key == "text") text = string_of(value);
      }
    }
    if (first) out.first_text = text.value_or("");
    first = false;
    if (!out.tool_text && type == "text") out.tool_text = text.value_or("{}");
  }
  return out;
}

std::optional<McpMessage> read_mcp_message(std::string_view text) {
  const auto root = read_text(text);
  if (!root) return std::nullopt;
  McpMessage out;
  dom::object members;
  if (root->get_object().get(members)) return out;
  out.is_object = true;
  std::optional<dom::element> result;
  for (const auto [key, value] : members) {
    if (key == "result") result = value;
    if (key == "error") out.has_error = true;
    if (key == "id") out.id = unsigned_of(value);
  }
  if (!result) return out;
  out.has_result = true;
  // The texts are views into the parser: copied before it reads another text.
  const ResultReading reading = read_result(*result);
  if (reading.is_error == true) {
    out.tool_failed = true;
    out.tool_text = "MCP tool call failed: ";
    out.tool_text += first_chars(reading.first_text.value_or(""), 200);
  } else if (reading.tool_text) {
    out.tool_text = *reading.tool_text;
  }
  return out;
}

// The data of each event of an event stream that has data lines, in stream order.
std::vector<std::string> event_stream_data(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text.push_back(body[i]);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t stop = text.find("\n\n", start);
    if (stop == std::string::npos) stop = text.size();
    const std::string_view event = std::string_view(text).substr(start, stop - start);
    std::string data;
    bool any = false;
    std::size_t line_start = 0;
    for (;;) {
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
    if (any) out.push_back(std::move(data));
    if (stop == text.size()) break;
    start = stop + 2;
  }
  return out;
}

}  // namespace

std::optional<McpMessage> read_mcp_answer(std::string_view body, bool event_stream,
                                          std::optional<std::uint64_t> request_id) {
  if (!event_stream) return read_mcp_message(body);
  std::vector<McpMessage> kept;
  for (const std::string& data : event_stream_data(body)) {
    auto message = read_mcp_message(data);
    if (message && message->is_object && (message->has_result || message->has_error))
      kept.push_back(std::move(*message));
  }
  if (kept.empty()) return std::nullopt;
  if (request_id) {
    for (McpMessage& message : kept)
      if (message.id == request_id) return std::move(message);
  }
  return std::move(kept.back());
}

std::optional<ChartHistory> read_chart_history(std::string_view text) {
  const auto root = read_text(text);
  if (!root) return std::nullopt;
  ChartHistory out;
  dom::object members;
  if (root->get_object().get(members)) return out;
  std::optional<dom::element> history;
  for (const auto [key, value] : members) {
    if (key == "history") history = value;
    if (key == "data_available_from") {
      const auto from = string_of(value);
      out.available_from = from ? parse_mt5_time(*from) : std::nullopt;
    }
  }
  dom::array items;
  if (!history || history->get_array().get(items)) return out;
  out.bars.reserve(items.size());
  for (const dom::element item : items) {
    dom::object fields;
    if (item.get_object().get(fields)) continue;
    std::optional<std::string_view> time;
    std::optional<double> open, high, low, close, volume;
    for (const auto [name, value] : fields) {
      if (name == "time") time = string_of(value);
      if (name == "open") open = number_of(value);
      if (name == "high") high = number_of(value);
      if (name == "low") low = number_of(value);
      if (name == "close") close = number_of(value);
      if (name == "tick_volume") volume = number_of(value);
    }
    if (!time || !open || !high || !low || !close) continue;
    const auto t = parse_mt5_time(*time);
    if (!t) continue;
    const double v = volume && *volume > 0 ? *volume : 0.0;
    out.bars.push_back(Bar{*t, *open, *high, *low, *close, v});
  }
  return out;
}

}  // namespace kr
