// JSON writing conventions shared by every component: compact, keys in byte-wise order
// (nlohmann::json keeps them so), NaN and infinities as null, non-ASCII as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

using Json = nlohmann::json;
// Keys in declared order, for the texts whose order is fixed ("config.json", the saved
// Exness key, the signing payload).
using OrderedJson = nlohmann::ordered_json;

// Appends the compact text of a value to `out`, straight into its buffer (a caller that
// reserved room gets no reallocation). Invalid UTF-8 inside strings is replaced rather
// than thrown on, so writing never fails. This is the program's one JSON writer: every
// string the program puts into JSON is escaped here.
template <class Value>
void append_json_text(std::string& out, const Value& value) {
  nlohmann::detail::serializer<Value> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      Value::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

// The compact text of a value.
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
