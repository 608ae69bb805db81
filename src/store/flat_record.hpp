// A strict reader for small JSON records of string fields, written either as an object
// (any member order, unknown members skipped, no key twice) or as an array of the fields
// in declared order. Nothing but JSON white space may follow the value; a leading
// byte-order mark or a NUL byte is refused, as by every reader (core/json.hpp).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

struct FlatField {
  std::string_view key;
  bool nullable = false;  // null accepted, read as absent
  bool required = false;  // must appear in the object form
};

// One value per field, absent when missing or null. `min_array` is the fewest elements
// the array form may have; it may never have more than there are fields.
std::optional<std::vector<std::optional<std::string>>> read_flat_record(
    std::string_view text, std::span<const FlatField> fields, std::size_t min_array);

}  // namespace kr
