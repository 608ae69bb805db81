/*
 * Reads and writes the terminal's date-time texts. parse_mt5_time reads six fields at fixed byte
 * positions through parse_int_field. That refuses ranges off a UTF-8 character boundary and
 * anything but an optionally signed decimal. The time then passes a civil-range check and gains an
 * optional millisecond fraction. Formatting and day counting hand off to the civil-time helpers.
 */
#include "mt5/mt5_time.hpp"

#include <charconv>
#include <limits>

#include "core/civil_time.hpp"

namespace kr {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A boundary is the end of the text or a byte that starts a character.
bool on_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && !is_continuation(text[pos]));
}

// Optional sign, then one or more digits; a run of digits too long for 64 bits is
// refused. The unsigned reader takes no sign of its own, so "+-1" stays refused.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, value);
  // Empty text, a second sign, trailing bytes or a magnitude above INT64_MAX all fail, so
  // INT64_MIN itself is refused.
  if (r.ec != std::errc() || r.ptr != end ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(value);
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<std::int64_t> parse_int_field(std::string_view text, std::size_t start,
                                            std::size_t end) {
  if (start > end || end > text.size()) return std::nullopt;
  // Checking both ends keeps a multi-byte character from being split by a field.
  if (!on_boundary(text, start) || !on_boundary(text, end)) return std::nullopt;
  return parse_signed(text.substr(start, end - start));
}

std::int64_t mt5_days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return days_from_civil(year, month, day);
}

std::optional<std::int64_t> parse_mt5_time(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  // 19 bytes is the length of "YYYY-MM-DDTHH:MM:SS".
  if (text.size() < 19 || !has_date_time_marks(text)) return std::nullopt;
  const auto year = parse_int_field(text, 0, 4);
  const auto month = parse_int_field(text, 5, 7);
  const auto day = parse_int_field(text, 8, 10);
  const auto hour = parse_int_field(text, 11, 13);
  const auto minute = parse_int_field(text, 14, 16);
  const auto second = parse_int_field(text, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const CivilTime civil{*year, *month, *day, *hour, *minute, *second};
  // Fields that parse but fall outside the civil ranges are refused here.
  if (!is_in_range(civil)) return std::nullopt;
  std::int64_t millis = 0;
  if (text.size() > 19 && text[19] == '.') {
    // Up to three whole characters after the point, padded on the right with zeros.
    std::string fraction;
    std::size_t pos = 20;
    // Characters, not bytes, are counted, so a multi-byte character after the point is taken whole
    // and then fails the digit parse.
    for (int taken = 0; taken < 3 && pos < text.size(); ++taken) {
      std::size_t next = pos + 1;
      while (next < text.size() && is_continuation(text[next])) ++next;
      fraction.append(text.substr(pos, next - pos));
      pos = next;
    }
    const std::size_t chars = [&] {
      std::size_t n = 0;
      for (char c : fraction) n += is_continuation(c) ? 0u : 1u;
      return n;
    }();
    // For example, ".5" pads to "500" for 500 ms, and ".123456" keeps "123".
    fraction.append(3 - chars, '0');
    const auto value = parse_signed(fraction);
    if (!value) return std::nullopt;
    millis = *value;
  }
  // The result is server time, not UTC; callers subtract the offset.
  return seconds_from_civil(civil) * 1000 + millis;
}

std::optional<std::int64_t> mt5_time_member(const Json& object, std::string_view name) {
  const Json* it = json_member(object, name);
  if (!it || !it->is_string()) return std::nullopt;
  return parse_mt5_time(it->get_ref<const std::string&>());
}

std::string format_mt5_time(std::int64_t ms) { return format_civil_time(ms); }

}  // namespace kr
