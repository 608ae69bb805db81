#include "core/json.hpp"

#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace kr {

namespace {

// Builds the value from the reader's events as nlohmann's own builder does (of a key
// given twice, the last value counts), but gives up at the first array or object past
// MAX_JSON_DEPTH: the parse stops there, before any deeper part is built, so no deep value
// ever exists to be copied, written or freed recursively.
class DepthLimitedReader final : public nlohmann::json_sax<Json> {
 public:
  explicit DepthLimitedReader(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // no JSON text holds one
  bool key(string_t& name) override {
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    return false;
  }

 private:
  // Puts a value where the text has it: as the root, at the end of the open array, or as
  // the member whose key came last.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (Json& parent = *open_.back(); parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  // An open container stays where it was placed: only the innermost one grows.
  bool open(Json&& container) {
    if (open_.size() == MAX_JSON_DEPTH) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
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
