#include "mt5/mcp_answer.hpp"

#include <simdjson.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "mt5/mt5_time.hpp"

namespace kr {

namespace {

namespace od = simdjson::ondemand;

// The on-demand reader checks only what it is asked for, so every value is read whole,
// the ones passed over too: whatever is not JSON anywhere in the text fails the text.
// `depth` counts the arrays and objects around a value.
bool skip(od::value value, std::size_t depth);

// Each member of an object value, as member(key, value, depth of the value).
template <class Member>
bool members(od::value value, std::size_t depth, Member&& member) {
  if (depth + 1 > MAX_JSON_DEPTH) return false;
  od::object object;
  if (value.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    od::value inner;
    if (field.unescaped_key().get(key) || field.value().get(inner)) return false;
    if (!member(key, inner, depth + 1)) return false;
  }
  return true;
}

// Each element of an array value, as element(value, depth of the value).
template <class Element>
bool elements(od::value value, std::size_t depth, Element&& element) {
  if (depth + 1 > MAX_JSON_DEPTH) return false;
  od::array array;
  if (value.get_array().get(array)) return false;
  for (auto item : array) {
    od::value inner;
    if (item.get(inner) || !element(inner, depth + 1)) return false;
  }
  return true;
}

// A number as the general reader gives it: an integer of 64 bits (signed or not) turned
// into a double, any other number read as the nearest double (so "-0" is 0, "-0.0" is
// -0); false for a number JSON does not allow or that is beyond a double.
bool number(od::value value, double& out) {
  od::number_type type{};
  if (value.get_number_type().get(type)) return false;
  if (type == od::number_type::signed_integer) {
    if (std::int64_t v = 0; !value.get_int64().get(v)) {
      out = static_cast<double>(v);
      return true;
    }
  } else if (type == od::number_type::unsigned_integer) {
    if (std::uint64_t v = 0; !value.get_uint64().get(v)) {
      out = static_cast<double>(v);
      return true;
    }
  }
  return !value.get_double().get(out);
}

bool skip(od::value value, std::size_t depth) {
  od::json_type type{};
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::object:
      return members(value, depth, [](std::string_view, od::value inner, std::size_t d) {
        return skip(inner, d);
      });
    case od::json_type::array:
      return elements(value, depth, [](od::value inner, std::size_t d) { return skip(inner, d); });
    case od::json_type::string: {
      std::string_view text;
      return !value.get_string().get(text);
    }
    case od::json_type::number: {
      double ignored = 0;
      return number(value, ignored);
    }
    case od::json_type::boolean: {
      bool ignored = false;
      return !value.get_bool().get(ignored);
    }
    case od::json_type::null: {
      bool null = false;
      return !value.is_null().get(null) && null;
    }
  }
  return false;
}

bool is_object(od::value value) {
  od::json_type type{};
  return !value.type().get(type) && type == od::json_type::object;
}

// A member's value as far as the readers need it: strings and numbers kept (a string
// only while its document is read), anything else checked and passed over.
struct Scalar {
  enum class Kind { Other, Number, String } kind = Kind::Other;
  double number = 0;
  std::string_view text;
};

bool read_scalar(od::value value, std::size_t depth, Scalar& out) {
  od::json_type type{};
  if (value.type().get(type)) return false;
  out = Scalar{};
  if (type == od::json_type::number) {
    out.kind = Scalar::Kind::Number;
    return number(value, out.number);
  }
  if (type == od::json_type::string) {
    out.kind = Scalar::Kind::String;
    return !value.get_string().get(out.text);
  }
  return skip(value, depth);
}

// A non-negative integer, the way the general reader tells one: nullopt for any other
// value (a negative or fractional number, a number beyond 64 bits, a string...).
bool read_unsigned(od::value value, std::size_t depth, std::optional<std::uint64_t>& out) {
  out.reset();
  od::number_type type{};
  if (!value.get_number_type().get(type)) {
    if (type == od::number_type::unsigned_integer) {
      if (std::uint64_t v = 0; !value.get_uint64().get(v)) {
        out = v;
        return true;
      }
    } else if (type == od::number_type::signed_integer) {
      if (std::int64_t v = 0; !value.get_int64().get(v)) {
        if (v >= 0) out = static_cast<std::uint64_t>(v);
        return true;
      }
    }
  }
  return skip(value, depth);
}

// Reads one whole JSON text: `read` is given the root when it is an array or an object
// (at depth 0); a root of any other kind is only checked. False when the text is not
// one JSON value with nothing but white space after it.
template <class Read>
bool read_document(std::string_view text, Read&& read) {
  if (!may_be_json(text)) return false;
  const simdjson::padded_string padded(text);
  // The parser's buffers (several times the text) are kept for the thread's next answer:
  // allocating them afresh for each long history costs more than reading it.
  thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc)) return false;
  od::json_type type{};
  if (doc.type().get(type)) return false;
  bool ok = false;
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value root;
    ok = !doc.get_value().get(root) && read(root);
  } else if (type == od::json_type::string) {
    std::string_view ignored;
    ok = !doc.get_string().get(ignored);
  } else if (type == od::json_type::number) {
    double ignored = 0;
    ok = !doc.get_double().get(ignored);
  } else if (type == od::json_type::boolean) {
    bool ignored = false;
    ok = !doc.get_bool().get(ignored);
  } else {
    bool null = false;
    ok = !doc.is_null().get(null) && null;
  }
  // Past the end of the text: nothing but white space followed the value.
  return ok && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// What "result" says about the tool call (the last "result", "content", "isError",
// "type" or "text" of a repeated key counting).
struct ResultReading {
  std::optional<bool> is_error;
  // The first content item's text ("" when it is no string), for a failed call.
  std::optional<std::string_view> first_text;
  // The text of the first item of type "text" ("{}" when it is no string).
  std::optional<std::string_view> tool_text;
};

bool read_content(od::value content, std::size_t depth, ResultReading& out) {
  std::size_t index = 0;
  return elements(content, depth, [&](od::value item, std::size_t d) {
    const bool first = index++ == 0;
    if (!is_object(item)) {
      if (first) out.first_text = "";
      return skip(item, d);
    }
    Scalar type, text;
    const bool ok = members(item, d, [&](std::string_view key, od::value inner, std::size_t dd) {
      if (key == "type") return read_scalar(inner, dd, type);
      if (key == "text") return read_scalar(inner, dd, text);
      return skip(inner, dd);
    });
    if (!ok) return false;
    const bool text_is_string = text.kind == Scalar::Kind::String;
    if (first) out.first_text = text_is_string ? text.text : "";
    if (!out.tool_text && type.kind == Scalar::Kind::String && type.text == "text")
      out.tool_text = text_is_string ? text.text : std::string_view("{}");
    return true;
  });
}

bool read_result(od::value result, std::size_t depth, ResultReading& out) {
  out = ResultReading{};
  if (!is_object(result)) return skip(result, depth);
  return members(result, depth, [&](std::string_view key, od::value inner, std::size_t d) {
    if (key == "isError") {
      od::json_type type{};
      if (!inner.type().get(type) && type == od::json_type::boolean) {
        bool flag = false;
        if (inner.get_bool().get(flag)) return false;
        out.is_error = flag;
        return true;
      }
      out.is_error.reset();
      return skip(inner, d);
    }
    if (key == "content") {
      out.first_text.reset();
      out.tool_text.reset();
      od::json_type type{};
      if (!inner.type().get(type) && type == od::json_type::array)
        return read_content(inner, d, out);
      return skip(inner, d);
    }
    return skip(inner, d);
  });
}

std::optional<McpMessage> read_mcp_message(std::string_view text) {
  McpMessage out;
  const bool ok = read_document(text, [&](od::value root) {
    if (!is_object(root)) return skip(root, 0);
    out.is_object = true;
    ResultReading result;
    const bool read = members(root, 0, [&](std::string_view key, od::value inner, std::size_t d) {
      if (key == "result") {
        out.has_result = true;
        return read_result(inner, d, result);
      }
      if (key == "error") {
        out.has_error = true;
        return skip(inner, d);
      }
      if (key == "id") return read_unsigned(inner, d, out.id);
      return skip(inner, d);
    });
    if (!read) return false;
    // The texts are views into the document: copied before it goes.
    if (result.is_error == true) {
      out.tool_failed = true;
      out.tool_text = "MCP tool call failed: ";
      out.tool_text += first_chars(result.first_text.value_or(""), 200);
    } else if (result.tool_text) {
      out.tool_text = *result.tool_text;
    }
    return true;
  });
  if (!ok) return std::nullopt;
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
  ChartHistory out;
  const bool ok = read_document(text, [&](od::value root) {
    if (!is_object(root)) return skip(root, 0);
    return members(root, 0, [&](std::string_view key, od::value inner, std::size_t depth) {
      if (key == "data_available_from") {
        Scalar from;
        if (!read_scalar(inner, depth, from)) return false;
        out.available_from.reset();
        if (from.kind == Scalar::Kind::String) out.available_from = parse_mt5_time(from.text);
        return true;
      }
      if (key != "history") return skip(inner, depth);
      out.bars.clear();
      od::json_type type{};
      if (inner.type().get(type) || type != od::json_type::array) return skip(inner, depth);
      out.bars.reserve(text.size() / 128);
      return elements(inner, depth, [&](od::value item, std::size_t d) {
        if (!is_object(item)) return skip(item, d);
        Scalar time, open, high, low, close, volume;
        const bool read =
            members(item, d, [&](std::string_view name, od::value field, std::size_t dd) {
              Scalar* slot = name == "time"          ? &time
                             : name == "open"        ? &open
                             : name == "high"        ? &high
                             : name == "low"         ? &low
                             : name == "close"       ? &close
                             : name == "tick_volume" ? &volume
                                                     : nullptr;
              return slot ? read_scalar(field, dd, *slot) : skip(field, dd);
            });
        if (!read) return false;
        const auto is_number = [](const Scalar& s) { return s.kind == Scalar::Kind::Number; };
        if (time.kind != Scalar::Kind::String || !is_number(open) || !is_number(high) ||
            !is_number(low) || !is_number(close))
          return true;
        const auto t = parse_mt5_time(time.text);
        if (!t) return true;
        const double v = is_number(volume) && volume.number > 0 ? volume.number : 0.0;
        out.bars.push_back(Bar{*t, open.number, high.number, low.number, close.number, v});
        return true;
      });
    });
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kr
