#include "store/flat_record.hpp"

#include <set>

#include "core/json.hpp"

namespace kr {

namespace {

// Walks the SAX events of one value. Only depth 1 matters; anything deeper is counted
// and passed over, so a deeply nested unknown member costs no memory and no recursion.
class FlatSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  FlatSax(std::span<const FlatField> fields, std::size_t min_array)
      : fields_(fields), min_array_(min_array), values_(fields.size()) {}

  bool finished_ok() const {
    if (!top_seen_) return false;
    if (is_array_) return element_count_ >= min_array_;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen_[i]) return false;
    }
    return true;
  }
  std::vector<std::optional<std::string>> take() { return std::move(values_); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr, true); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, true); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, true); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, true); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    if (!keys_.insert(key).second) return false;  // a key given twice
    current_ = std::nullopt;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) current_ = i;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  // The field the next depth-1 value belongs to, or nullopt for a skipped member.
  std::optional<std::size_t> slot_for_value() {
    if (!is_array_) return current_;
    return element_count_++;
  }

  bool scalar(std::string* text, bool other_type = false) {
    if (depth_ == 0) return false;  // the top value must be an object or an array
    if (depth_ > 1) return true;
    const auto slot = slot_for_value();
    if (!slot) return true;
    if (*slot >= fields_.size()) return false;  // too many array elements
    seen_[*slot] = true;
    if (text != nullptr) {
      values_[*slot] = std::move(*text);
      return true;
    }
    if (other_type) return false;
    values_[*slot] = std::nullopt;
    return fields_[*slot].nullable;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      top_seen_ = true;
      is_array_ = array;
    } else if (depth_ == 1) {
      // A nested value where a field's value belongs is a type error; under a skipped
      // member it is fine.
      const auto slot = slot_for_value();
      if (slot) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::span<const FlatField> fields_;
  std::size_t min_array_;
  std::vector<std::optional<std::string>> values_;
  std::vector<bool> seen_ = std::vector<bool>(fields_.size(), false);
  std::set<std::string, std::less<>> keys_;
  std::optional<std::size_t> current_;
  std::size_t depth_ = 0;
  std::size_t element_count_ = 0;
  bool top_seen_ = false;
  bool is_array_ = false;
};

}  // namespace

std::optional<std::vector<std::optional<std::string>>> read_flat_record(
    std::string_view text, std::span<const FlatField> fields, std::size_t min_array) {
  FlatSax sax(fields, min_array);
  if (!sax_parse_json(text, sax) || !sax.finished_ok()) return std::nullopt;
  return sax.take();
}

}  // namespace kr
