/*
 * Turns a terminal's chart history tool answer into bars plus the time from which data is
 * available. read_chart_history is the general path over an already parsed Json.
 * fast_chart_history uses a per-thread simdjson parser to find the first "text" item of
 * result.content, then reads that text in one pass with ToolTextReader. Every nullopt from the
 * fast path means the caller must use the general path. Both paths drop an item whose time or any
 * of open, high, low, close is missing or of the wrong type, and they give 0 for a tick volume
 * that is missing or not positive.
 */
#include "mt5/chart_history.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "mt5/mcp_client.hpp"
#include "mt5/mt5_time.hpp"

namespace kr {

namespace {

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

// Values, not views into the accessors' temporaries.
simdjson::dom::object object_of(const Element& e) {
  // The error is ignored: on a wrong type out stays default-constructed, so callers check the
  // element's type first.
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

// Shallower than the general reader's limit: whatever this reader accepts is within it,
// and anything near the limit goes the general way.
constexpr std::size_t FAST_DEPTH = MAX_JSON_DEPTH - 2;

// The tool's text read in one pass straight into bars, for the text a terminal writes:
// strict JSON, strings without escapes or control characters, numbers within 64 bits
// and finite. Anything else (or nesting near the limit) is nullopt and goes the general
// way, which decides; whatever is read here reads as the general reader reads it.
class ToolTextReader {
 public:
  explicit ToolTextReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // A top-level value that is not an object is validated and gives an empty ChartHistory. Anything
  // but white space after the value gives nullopt.
  std::optional<ChartHistory> read() {
    ChartHistory out;
    skip_space();
    if (at('{')) {
      if (!top_object(out)) return std::nullopt;
    } else if (!skip_value(0)) {
      return std::nullopt;
    }
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  // A member's value as far as the bars need it.
  struct Value {
    // Only strings and numbers are kept; every other value is checked, passed over and marked
    // Other.
    enum class Kind { Other, Number, String } kind = Kind::Other;
    double number = 0;
    std::string_view text;
  };

  const char* p_;
  const char* end_;

  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // A word cut off by the end of the text, such as "nul", is no match and leaves the cursor where
  // it was.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // A string without escapes; the cursor on its opening quote.
  bool string(std::string_view& out) {
    // out is a view into the text; nothing is copied. A backslash, a control byte or a missing
    // closing quote fails the read, sending escaped text to the general path.
    if (!eat('"')) return false;
    const char* start = p_;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number in JSON's own form; integers as the general reader takes them (64 bits,
  // signed or not), the rest as the nearest double.
  bool number(double& out) {
    const char* start = p_;
    // The minus sign is optional, but a lone "-" fails below with no digit after it.
    eat('-');
    // A leading "0" takes no more digits, so in "01" the read stops after the zero and the caller
    // then meets an unexpected '1'.
    if (eat('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (eat('.')) {
      integer = false;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++p_;
      if (!eat('+')) eat('-');
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // For example, 18446744073709551615 fits only uint64 and is taken, while 2^64 or a negative
    // below int64's range fits neither and fails.
    if (integer) {
      const auto whole = [&](auto& v) {
        const auto r = std::from_chars(start, p_, v);
        return r.ec == std::errc() && r.ptr == p_;
      };
      if (std::int64_t v = 0; whole(v)) {
        out = static_cast<double>(v);
        return true;
      }
      std::uint64_t u = 0;
      if (*start == '-' || !whole(u)) return false;
      out = static_cast<double>(u);
      return true;
    }
    // An exponent out of double's range makes from_chars report an error, and isfinite refuses
    // anything that is not finite, so such numbers go the general way.
    const auto r = std::from_chars(start, p_, out);
    return r.ec == std::errc() && r.ptr == p_ && std::isfinite(out);
  }

  // Any value, checked and passed over; `depth` counts the arrays and objects around it.
  bool skip_value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        // The cap is checked before the container is entered, so recursion never goes deeper than
        // FAST_DEPTH.
        if (depth + 1 > FAST_DEPTH) return false;
        const bool object = *p_ == '{';
        const char close = object ? '}' : ']';
        ++p_;
        skip_space();
        // An empty object or array is accepted right after its opener.
        if (eat(close)) return true;
        for (;;) {
          if (object) {
            std::string_view key;
            if (!string(key)) return false;
            skip_space();
            if (!eat(':')) return false;
            skip_space();
          }
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (eat(close)) return true;
          if (!eat(',')) return false;
          skip_space();
        }
      }
      case '"': {
        std::string_view text;
        return string(text);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // Every other byte is tried as a number, and any byte that cannot start one fails the read.
      default: {
        double ignored = 0;
        return number(ignored);
      }
    }
  }

  // A time that is a number, or a price that is a string, is stored with the wrong kind and later
  // read as missing, as in the general path.
  bool value(Value& out, std::size_t depth) {
    if (at('"')) {
      out.kind = Value::Kind::String;
      return string(out.text);
    }
    if (at('-') || (p_ != end_ && is_digit(*p_))) {
      out.kind = Value::Kind::Number;
      return number(out.number);
    }
    out.kind = Value::Kind::Other;
    return skip_value(depth);
  }

  // The members of an object, the cursor on its "{"; `member` reads each value.
  template <class Member>
  bool members(std::size_t depth, Member&& member) {
    // Callers pass 1 for the top object and 3 for a bar. The cursor must be on "{", which is
    // stepped over.
    if (depth > FAST_DEPTH) return false;
    ++p_;
    skip_space();
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      if (!member(key)) return false;
      skip_space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  static std::optional<std::int64_t> time_of(const Value& v) {
    if (v.kind != Value::Kind::String) return std::nullopt;
    return parse_mt5_time(v.text);
  }
  static std::optional<double> number_of(const Value& v) {
    if (v.kind != Value::Kind::Number) return std::nullopt;
    return v.number;
  }

  bool top_object(ChartHistory& out) {
    Value available;
    bool history_array = false;
    // Only "data_available_from" and "history" are read; any other member is validated and
    // skipped.
    const bool ok = members(1, [&](std::string_view key) {
      if (key == "data_available_from") return value(available, 1);
      if (key != "history") return skip_value(1);
      // A repeated "history": the last counts.
      out.bars.clear();
      // A "history" that is not an array is skipped and leaves no bars.
      history_array = at('[');
      return history_array ? history(out.bars) : skip_value(1);
    });
    if (!ok) return false;
    if (!history_array) out.bars.clear();
    // Set only when the member is a string that parse_mt5_time accepts; otherwise it is empty.
    out.available_from = time_of(available);
    return true;
  }

  bool history(std::vector<Bar>& bars) {
    ++p_;
    skip_space();
    if (eat(']')) return true;
    // A capacity hint of one bar per 96 bytes of remaining text; 9600 bytes left reserve 100 bars.
    bars.reserve(static_cast<std::size_t>(end_ - p_) / 96);
    for (;;) {
      // Items that are not objects are validated and skipped, like the general path's continue.
      if (at('{')) {
        if (!item(bars)) return false;
      } else if (!skip_value(2)) {
        return false;
      }
      skip_space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      skip_space();
    }
  }

  bool item(std::vector<Bar>& bars) {
    Value time, open, high, low, close, volume;
    const bool ok = members(3, [&](std::string_view key) {
      // When a key repeats inside one bar, the later value overwrites its slot.
      Value* slot = key == "time"          ? &time
                    : key == "open"        ? &open
                    : key == "high"        ? &high
                    : key == "low"         ? &low
                    : key == "close"       ? &close
                    : key == "tick_volume" ? &volume
                                           : nullptr;
      if (!slot) return skip_value(3);
      return value(*slot, 3);
    });
    if (!ok) return false;
    const auto t = time_of(time);
    const auto o = number_of(open), h = number_of(high), l = number_of(low), c = number_of(close);
    // A bar with an unusable field is dropped, but the parse still succeeds and goes on with the
    // next item.
    if (!t || !o || !h || !l || !c) return true;
    const auto v = number_of(volume);
    // A volume that is missing, not a number, or not above zero becomes 0.0.
    bars.push_back(Bar{*t, *o, *h, *l, *c, v && *v > 0 ? *v : 0.0});
    return true;
  }
};

std::optional<ChartHistory> read_tool_text(std::string_view text) {
  return ToolTextReader(text).read();
}

}  // namespace

// A missing, non-array or empty "history" gives only available_from.
ChartHistory read_chart_history(const Json& result) {
  ChartHistory out;
  out.available_from = mt5_time_member(result, "data_available_from");
  const Json* history = json_member(result, "history");
  if (!history || !history->is_array() || history->empty()) return out;
  out.bars.reserve(history->size());
  for (const Json& item : history->get_ref<const Json::array_t&>()) {
    // Items that are not objects are skipped.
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
  // One parser per thread, kept across calls so its buffers are reused; the views taken below stay
  // valid only until this thread's next parse.
  thread_local simdjson::dom::parser outer;
  // allocate runs only while the depth is not yet FAST_DEPTH, in practice on a thread's first
  // call, with room for at least 4096 bytes. A non-zero error from it sends the message to the
  // general path.
  if (outer.max_depth() != FAST_DEPTH &&
      outer.allocate(std::max<std::size_t>(message.size(), 4096), FAST_DEPTH))
    return std::nullopt;
  Element doc;
  if (outer.parse(message.data(), message.size()).get(doc) || doc.type() != Type::OBJECT)
    return std::nullopt;
  std::optional<Element> result;
  // If "result" repeats, the last one is used.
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
  // An "isError" that is not a boolean counts as no failure.
  if (is_error && is_error->type() == Type::BOOL) {
    [[maybe_unused]] const auto err = is_error->get_bool().get(failed);
  }
  if (failed) return std::nullopt;
  if (!content || content->type() != Type::ARRAY) return std::nullopt;
  std::optional<std::string_view> text;
  // The first item whose "type" is the string "text" is used, and its "text" must be a string.
  // Items of other types are skipped.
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

  // The text is a view into the parser's buffer. It is fully read here, and the bars keep only
  // numbers, so nothing outlives the next parse.
  return read_tool_text(*text);
}

}  // namespace kr
