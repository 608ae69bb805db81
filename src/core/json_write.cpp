#include "core/json_write.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/json.hpp"
#include "core/market.hpp"
#include "platform/utf8.hpp"

namespace kr {

namespace {

constexpr std::uint64_t POW10[] = {1ULL,
                                   10ULL,
                                   100ULL,
                                   1000ULL,
                                   10000ULL,
                                   100000ULL,
                                   1000000ULL,
                                   10000000ULL,
                                   100000000ULL,
                                   1000000000ULL,
                                   10000000000ULL,
                                   100000000000ULL,
                                   1000000000000ULL,
                                   10000000000000ULL,
                                   100000000000000ULL,
                                   1000000000000000ULL,
                                   10000000000000000ULL,
                                   100000000000000000ULL};
constexpr std::uint64_t MAX_DIGITS_VALUE = POW10[15];

__extension__ typedef unsigned __int128 U128;

// v < 10^8 as eight digit values (0 to 9, not characters) in a word, the first digit
// in the lowest byte: halves of four digits, quarters of two, then single digits, each
// lane divided by multiplying (exact for these ranges).
inline std::uint64_t eight_digit_values(std::uint32_t v) {
  const std::uint64_t halves = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
  const std::uint64_t quarters = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((quarters - tens * 10) << 8);
}
constexpr std::uint64_t ZERO_CHARS = 0x3030303030303030ULL;

// For each binary exponent of the fast path's range, [2^e, 2^(e+1)) with e in [-10, 49]:
// the most fraction digits k with 2^(e+1) * 10^k <= 10^15, at least 0.
struct FractionDigits {
  int by_exponent[60] = {};
  constexpr FractionDigits() {
    for (int e = -10; e <= 49; ++e) {
      int k = 0;
      for (int next = 1; next < static_cast<int>(std::size(POW10)); ++next) {
        const U128 lhs = e + 1 >= 0 ? (U128{POW10[next]} << (e + 1)) : U128{POW10[next]};
        const U128 rhs = e + 1 >= 0 ? U128{MAX_DIGITS_VALUE} : U128{MAX_DIGITS_VALUE} << -(e + 1);
        if (lhs > rhs) break;
        k = next;
      }
      by_exponent[e + 10] = k;
    }
  }
};
constexpr FractionDigits FRACTION_DIGITS;

}  // namespace

// The digits nlohmann's Grisu2 writer gives, for a positive `value` in [2^-10, 10^15)
// that is a decimal of at most 15 digits: the multiple m * 10^-k nearest `value` at the
// finest step k with m < 10^15, its trailing zeros dropped. All exact, in 128 bits.
//
// Why the two agree: `value` = M * 2^e (M of 53 bits) reads back from every real in
// (value - g-, value + g+), g+ = 2^(e-1), g- = g+ or g+/2 when M = 2^52. Grisu2 writes
// the fewest-digit decimal inside a narrowed interval [M-, M+] within it, the narrowing
// under 2 units of a 64-bit significand (< g/2^7); among several at that length the one
// nearest `value`. A decimal of at most 15 digits is never an interval end (those have
// 16 or more digits), and multiples of 10^-k with m < 10^15 lie more than 4 intervals
// apart: at most one is inside, and it is the nearest. A decimal of fewer digits inside
// would be such a multiple too, so the one found, its zeros dropped, has the fewest
// digits. When it is at least g/16 away from both ends it is inside [M-, M+] and the only
// decimal of its length there: Grisu2 writes it. Otherwise nullptr; the caller asks
// nlohmann.
char* short_decimal_chars(char* buf, double value) {
  if (!(value >= 0x1p-10 && value < 1e15)) return nullptr;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 1075 - biased;  // value = mantissa * 2^-shift, shift in [3, 62] here
  const int k = FRACTION_DIGITS.by_exponent[biased - 1023 + 10];
  // t = value * 10^k * 2^shift; m = t / 2^shift rounded to nearest.
  const U128 t = U128{mantissa} * POW10[k];
  const U128 m128 = (t + (U128{1} << (shift - 1))) >> shift;
  if (m128 >= MAX_DIGITS_VALUE || m128 == 0) return nullptr;
  const U128 back = m128 << shift;
  const bool above = back >= t;
  const U128 r = above ? back - t : t - back;
  // |m * 10^-k - value| / g = 2r / 10^k (4r / 10^k below a power of two); inside with
  // room to spare, or the general writer.
  const bool narrow_below = !above && mantissa == (std::uint64_t{1} << 52);
  if (r * (narrow_below ? 4 : 2) * 16 >= U128{POW10[k]} * 15) return nullptr;
  // m as 18 digits, zeros in front; then the layout nlohmann's writer gives every value
  // of this range: the whole part (at least one digit), a point, the fraction without
  // its trailing zeros (at least one digit).
  // m's 18 digits are two '0's, then `chars` (16 digits, the first in the lowest byte).
  // The text is put together in registers and stored whole: the whole part (at least one
  // digit), a point, the fraction without its trailing zeros (at least one digit).
  const auto m = static_cast<std::uint64_t>(m128);
  const std::uint64_t high = eight_digit_values(static_cast<std::uint32_t>(m / 100000000));
  const std::uint64_t low = eight_digit_values(static_cast<std::uint32_t>(m % 100000000));
  const U128 chars = (U128{low + ZERO_CHARS} << 64) | (high + ZERO_CHARS);
  // m > 0, so some digit is not 0 (a digit's byte is its place: the first is the lowest).
  const int first = high ? 2 + std::countr_zero(high) / 8 : 10 + std::countr_zero(low) / 8;
  const int trailing = low ? std::countl_zero(low) / 8 : 8 + std::countl_zero(high) / 8;
  const int start = std::min(first, 17 - k);
  const int whole = 18 - k - start;  // 1 to 15 digits
  if (start >= 2) {
    const U128 text = chars >> (8 * (start - 2));
    std::memcpy(buf, &text, 16);
  } else {
    buf[0] = '0';  // below 1
  }
  char* out = buf + whole;
  *out++ = '.';
  if (k == 0) {
    *out++ = '0';
    return out;
  }
  const int fraction = std::max(1, k - trailing);
  if (k <= 16) {
    const U128 text = chars >> (8 * (16 - k));
    std::memcpy(out, &text, 16);
  } else {
    out[0] = '0';
    std::memcpy(out + 1, &chars, 16);
  }
  return out + fraction;
}

char* json_number_chars(char* buf, double value) {
  if (value > 0) {
    if (char* end = short_decimal_chars(buf, value)) return end;
  } else if (value < 0) {
    *buf = '-';
    if (char* end = short_decimal_chars(buf + 1, -value)) return end;
  }
  return nlohmann::detail::to_chars(buf, buf + JSON_NUMBER_CHARS, value);
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[JSON_NUMBER_CHARS];
  // The digits are the ones nlohmann::json's writer gives (see short_decimal_chars).
  const char* end = json_number_chars(buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_json_integer(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_string(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or backslash goes out as it is. Other UTF-8 is
  // escaped here as the JSON library escapes it, straight into `out` (the text may be a
  // key: no copy of it is made); only bytes that are not UTF-8 take the library's writer
  // for its replacement of them.
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain && !is_valid_utf8(text)) {
    out += to_json_text(Json(std::string(text)));
    return;
  }
  out += '"';
  if (plain) {
    out.append(text);
  } else {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (u < 0x20) {
            out += "\\u00";
            out += HEX[u >> 4];
            out += HEX[u & 15];
          } else {
            out += c;
          }
      }
    }
  }
  out += '"';
}

namespace {

template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + (N - 1);
}

char* put_number(char* out, double value) {
  if (!std::isfinite(value)) return put(out, "null");
  return json_number_chars(out, value);
}

}  // namespace

std::string bars_json_text(const std::vector<Bar>& bars) {
  // {"c","h","l","o","t","v"}: the keys in byte-wise order. Each bar takes at most its
  // keys and marks, five numbers and one integer.
  constexpr std::size_t MAX_BAR = 32 + 5 * JSON_NUMBER_CHARS + 24;
  std::string out;
  out.resize_and_overwrite(2 + bars.size() * MAX_BAR, [&](char* begin, std::size_t) {
    char* p = begin;
    *p++ = '[';
    for (const Bar& bar : bars) {
      if (p - begin > 1) *p++ = ',';
      p = put(p, R"({"c":)");
      p = put_number(p, bar.c);
      p = put(p, R"(,"h":)");
      p = put_number(p, bar.h);
      p = put(p, R"(,"l":)");
      p = put_number(p, bar.l);
      p = put(p, R"(,"o":)");
      p = put_number(p, bar.o);
      p = put(p, R"(,"t":)");
      p = std::to_chars(p, p + 24, bar.t).ptr;
      p = put(p, R"(,"v":)");
      p = put_number(p, bar.v);
      *p++ = '}';
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - begin);
  });
  return out;
}

}  // namespace kr
