#include "mt5/mt5_time.hpp"

#include "core/civil_time.hpp"

namespace kr {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool on_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && !is_continuation(text[pos]));
}

// Optional sign, then one or more digits. The fields are short, but a long digit run
// from a fuzzer must not overflow: it is refused once past what fits.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Digits at every field's place of "YYYY-MM-DDTHH:MM:SS" (the marks checked apart).
bool plain_digits(std::string_view text) {
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_int_field(std::string_view text, std::size_t start,
                                            std::size_t end) {
  if (start > end || end > text.size()) return std::nullopt;
  if (!on_boundary(text, start) || !on_boundary(text, end)) return std::nullopt;
  return parse_signed(text.substr(start, end - start));
}

std::int64_t mt5_days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return days_from_civil(year, month, day);
}

std::optional<std::int64_t> parse_mt5_time(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (text.size() < 19 || !has_date_time_marks(text)) return std::nullopt;
  std::optional<std::int64_t> year, month, day, hour, minute, second;
  if (plain_digits(text)) {
    // The usual text: every field plain digits, read as the field reader reads them.
    const auto digit = [&](std::size_t i) { return static_cast<std::int64_t>(text[i] - '0'); };
    const auto two = [&](std::size_t i) { return digit(i) * 10 + digit(i + 1); };
    year = two(0) * 100 + two(2);
    month = two(5);
    day = two(8);
    hour = two(11);
    minute = two(14);
    second = two(17);
  } else {
    year = parse_int_field(text, 0, 4);
    month = parse_int_field(text, 5, 7);
    day = parse_int_field(text, 8, 10);
    hour = parse_int_field(text, 11, 13);
    minute = parse_int_field(text, 14, 16);
    second = parse_int_field(text, 17, 19);
  }
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const CivilTime civil{*year, *month, *day, *hour, *minute, *second};
  if (!is_in_range(civil)) return std::nullopt;
  std::int64_t millis = 0;
  if (text.size() > 19 && text[19] == '.') {
    // Up to three whole characters after the point, padded on the right with zeros.
    std::string fraction;
    std::size_t pos = 20;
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
    fraction.append(3 - chars, '0');
    const auto value = parse_signed(fraction);
    if (!value) return std::nullopt;
    millis = *value;
  }
  return seconds_from_civil(civil) * 1000 + millis;
}

std::optional<std::int64_t> mt5_time_member(const Json& object, std::string_view name) {
  const Json* it = json_member(object, name);
  if (!it || !it->is_string()) return std::nullopt;
  return parse_mt5_time(it->get_ref<const std::string&>());
}

std::string format_mt5_time(std::int64_t ms) { return format_civil_time(ms); }

}  // namespace kr
