// JSON values (nlohmann/json by its public API), the program's one writer of them, and
// the general reader. Written compactly, keys in the value's order (byte-wise for
// nlohmann::json), NaN and infinities as null, non-ASCII as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_write.hpp"

namespace kr {

using Json = nlohmann::json;
// Keys in declared order, for the texts whose order is fixed ("config.json", the saved
// Exness key, the signing payload).
using OrderedJson = nlohmann::ordered_json;

// Appends the compact text of a value to `out`, straight into its buffer (a caller that
// reserved room gets no reallocation, and no copy of a secret is left in a freed one):
// keys in the value's order, strings as append_json_string writes them (so writing never
// fails), integers as integers, and any other number as nlohmann writes it ("2.0",
// "1e+21"; NaN and infinities as null). This is the program's one JSON writer: every
// text the program writes as JSON is written here or by the token writers it is made of.
template <class Value>
void append_json_text(std::string& out, const Value& value) {
  using Type = typename Value::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      const char* comma = "";
      for (const auto& [key, member] : value.template get_ref<const typename Value::object_t&>()) {
        out += comma;
        comma = ",";
        append_json_string(out, key);
        out += ':';
        append_json_text(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      const char* comma = "";
      for (const Value& item : value.template get_ref<const typename Value::array_t&>()) {
        out += comma;
        comma = ",";
        append_json_text(out, item);
      }
      out += ']';
      return;
    }
    case Type::string:
      append_json_string(out, value.template get_ref<const typename Value::string_t&>());
      return;
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case Type::null:
      out += "null";
      return;
    case Type::number_integer:
      append_json_integer(out, value.template get<std::int64_t>());
      return;
    case Type::number_unsigned:
      append_json_integer(out, value.template get<std::uint64_t>());
      return;
    default:  // a float; binary and discarded values never reach a text of ours
      out +=
          value.dump(/*indent=*/-1, ' ', /*ensure_ascii=*/false, Value::error_handler_t::replace);
  }
}

// The compact text of a value, as append_json_text writes it.
std::string to_json_text(const Json& value);

// The deepest nesting of arrays and objects that parse_json reads.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// False for a text that no reader of the program takes as JSON, whatever else it holds:
// one that starts with a byte-order mark or holds a NUL byte (a NUL is no JSON even in a
// string, where it must be escaped). nlohmann would skip the one and end the text at the
// other, so every reader, simdjson's too, asks this first.
bool may_be_json(std::string_view text);

// Reads `text` through a nlohmann SAX handler as every nlohmann reader of the program
// does: strict JSON, one value with nothing but white space after it, and no text that
// may_be_json refuses. False when the text is not JSON or the handler stopped the read.
template <class Handler>
bool sax_parse_json(std::string_view text, Handler& handler) {
  if (!may_be_json(text)) return false;
  return nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
}

// Parses one JSON value with nothing but white space after it; nullopt when the text is
// not JSON or nests arrays and objects deeper than MAX_JSON_DEPTH. Never throws. Every
// text that a peer sends is read through here.
std::optional<Json> parse_json(std::string_view text);

// The member of an object value, or null (also for a value that is not an object).
const Json* json_member(const Json& value, std::string_view name);

// A member that is a number, as a double; nullopt for anything else.
std::optional<double> json_number_member(const Json& value, std::string_view name);

// A member that is a non-negative integer; nullopt for anything else (60.0 arrives as a
// float and is no integer here).
std::optional<std::uint64_t> json_unsigned_member(const Json& value, std::string_view name);

// The member as a signed 64-bit integer: a JSON integer written without fraction or
// exponent that fits; 60.0 arrives as a float and is no integer here.
std::optional<std::int64_t> json_signed_member(const Json& value, std::string_view name);

}  // namespace kr
