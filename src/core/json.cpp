#include "core/json.hpp"

#include <limits>
#include <new>

namespace kr {

namespace {

// Builds the value as nlohmann's own reader does, but gives up at the first array or
// object past MAX_JSON_DEPTH: the parse stops there, before any deeper part is built,
// so no deep value ever exists to be copied, written or freed recursively.
class DepthLimitedReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthLimitedReader(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }
  bool key(string_t& value) { return dom_.key(value); }
  bool start_object(std::size_t elements) { return enter() && dom_.start_object(elements); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  bool enter() { return ++depth_ <= MAX_JSON_DEPTH; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

bool may_be_json(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos;
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    Json value;
    DepthLimitedReader reader(value);
    if (!sax_parse_json(text, reader)) return std::nullopt;
    return value;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

const Json* json_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  // The map itself: its find takes the name as it is, without a copy.
  const auto& object = value.get_ref<const Json::object_t&>();
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

std::optional<double> json_number_member(const Json& value, std::string_view name) {
  const Json* it = json_member(value, name);
  if (!it || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::uint64_t> json_unsigned_member(const Json& value, std::string_view name) {
  const Json* it = json_member(value, name);
  if (!it) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_signed_member(const Json& value, std::string_view name) {
  const Json* it = json_member(value, name);
  if (!it) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace kr
