#include "mt5/chart_history.hpp"

#include <simdjson.h>

#include "mt5/mcp_client.hpp"
#include "mt5/mt5_time.hpp"

namespace kr {

namespace {

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// Values, not views into the accessors' temporaries.
simdjson::dom::object object_of(const Element& e) {
  simdjson::dom::object out;
  [[maybe_unused]] const auto err = e.get_object().get(out);
  return out;
}
simdjson::dom::array array_of(const Element& e) {
  simdjson::dom::array out;
  [[maybe_unused]] const auto err = e.get_array().get(out);
  return out;
}
std::string_view string_of(const Element& e) {
  std::string_view out;
  [[maybe_unused]] const auto err = e.get_string().get(out);
  return out;
}

// Objects are read field by field so that, as in the general reader, the last of
// repeated keys counts.
std::optional<double> number(const std::optional<Element>& e) {
  if (!e) return std::nullopt;
  switch (e->type()) {
    case Type::INT64: {
      std::int64_t v = 0;
      [[maybe_unused]] const auto err = e->get_int64().get(v);
      return static_cast<double>(v);
    }
    case Type::UINT64: {
      std::uint64_t v = 0;
      [[maybe_unused]] const auto err = e->get_uint64().get(v);
      return static_cast<double>(v);
    }
    case Type::DOUBLE: {
      double v = 0;
      [[maybe_unused]] const auto err = e->get_double().get(v);
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> time_text(const std::optional<Element>& e) {
  if (!e || e->type() != Type::STRING) return std::nullopt;
  return parse_mt5_time(string_of(*e));
}

// Shallower than the general reader's limit: whatever this reader accepts is within it,
// and anything near the limit goes the general way.
constexpr std::size_t FAST_DEPTH = MAX_JSON_DEPTH - 2;

}  // namespace

ChartHistory read_chart_history(const Json& result) {
  ChartHistory out;
  out.available_from = mt5_time_member(result, "data_available_from");
  const Json* history = json_member(result, "history");
  if (!history || !history->is_array() || history->empty()) return out;
  out.bars.reserve(history->size());
  for (const Json& item : history->get_ref<const Json::array_t&>()) {
    if (!item.is_object()) continue;
    const auto t = mt5_time_member(item, "time");
    const auto o = json_number_member(item, "open");
    const auto h = json_number_member(item, "high");
    const auto l = json_number_member(item, "low");
    const auto c = json_number_member(item, "close");
    if (!t || !o || !h || !l || !c) continue;
    const auto volume = json_number_member(item, "tick_volume");
    out.bars.push_back(Bar{*t, *o, *h, *l, *c, volume && *volume > 0 ? *volume : 0.0});
  }
  return out;
}

std::optional<ChartHistory> fast_chart_history(std::string_view message) {
  thread_local simdjson::dom::parser outer, inner;
  if (outer.max_depth() != FAST_DEPTH &&
      outer.allocate(std::max<std::size_t>(message.size(), 4096), FAST_DEPTH))
    return std::nullopt;
  Element doc;
  if (outer.parse(message.data(), message.size()).get(doc) || doc.type() != Type::OBJECT)
    return std::nullopt;
  std::optional<Element> result;
  for (auto field : object_of(doc))
    if (field.key == "result") result = field.value;
  if (!result || result->type() != Type::OBJECT) return std::nullopt;
  std::optional<Element> content, is_error;
  for (auto field : object_of(*result)) {
    if (field.key == "content") content = field.value;
    if (field.key == "isError") is_error = field.value;
  }
  // A failed call, or an answer without the text item: the general path has the words.
  bool failed = false;
  if (is_error && is_error->type() == Type::BOOL) {
    [[maybe_unused]] const auto err = is_error->get_bool().get(failed);
  }
  if (failed) return std::nullopt;
  if (!content || content->type() != Type::ARRAY) return std::nullopt;
  std::optional<std::string_view> text;
  for (Element item : array_of(*content)) {
    if (item.type() != Type::OBJECT) continue;
    std::optional<Element> type, body;
    for (auto field : object_of(item)) {
      if (field.key == "type") type = field.value;
      if (field.key == "text") body = field.value;
    }
    if (!type || type->type() != Type::STRING || string_of(*type) != "text") continue;
    if (!body || body->type() != Type::STRING) return std::nullopt;
    text = string_of(*body);
    break;
  }
  if (!text) return std::nullopt;

  if (inner.max_depth() != FAST_DEPTH &&
      inner.allocate(std::max<std::size_t>(text->size(), 4096), FAST_DEPTH))
    return std::nullopt;
  Element value;
  if (inner.parse(text->data(), text->size()).get(value)) return std::nullopt;
  ChartHistory out;
  if (value.type() != Type::OBJECT) return out;
  std::optional<Element> history, available;
  for (auto field : object_of(value)) {
    if (field.key == "history") history = field.value;
    if (field.key == "data_available_from") available = field.value;
  }
  out.available_from = time_text(available);
  if (!history || history->type() != Type::ARRAY) return out;
  const auto items = array_of(*history);
  out.bars.reserve(items.size());
  for (Element item : items) {
    if (item.type() != Type::OBJECT) continue;
    std::optional<Element> time, open, high, low, close, volume;
    for (auto field : object_of(item)) {
      const std::string_view k = field.key;
      if (k == "time")
        time = field.value;
      else if (k == "open")
        open = field.value;
      else if (k == "high")
        high = field.value;
      else if (k == "low")
        low = field.value;
      else if (k == "close")
        close = field.value;
      else if (k == "tick_volume")
        volume = field.value;
    }
    const auto t = time_text(time);
    const auto o = number(open), h = number(high), l = number(low), c = number(close);
    if (!t || !o || !h || !l || !c) continue;
    const auto v = number(volume);
    out.bars.push_back(Bar{*t, *o, *h, *l, *c, v && *v > 0 ? *v : 0.0});
  }
  return out;
}

}  // namespace kr
