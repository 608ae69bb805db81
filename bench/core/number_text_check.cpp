// json_number_chars against nlohmann::json's own writer, byte for byte, over many
// millions of doubles: any bit pattern, values in the fast path's range, price-like
// decimals as a reader gives them, 15-digit decimals, and the doubles a few steps either
// side of each (the hard ones, nearest an interval's end). Prints the count of doubles
// per family that took the fast path and any difference; exits 1 on a difference.
//
//   number_text_check [millions per family, default 4] [seed]
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"

namespace {

// Counts differences across every family. It is never reset, so the exit status reflects the whole
// run, and only the first 20 are printed.
std::uint64_t differences = 0;

// Whether the fast writer gave the bytes; nlohmann's result is the reference.
bool same(double value, bool& fast) {
  char ours[kr::JSON_NUMBER_CHARS];
  char theirs[kr::JSON_NUMBER_CHARS];
  // Both writers return the end of the text they wrote. The two string views below compare exactly
  // those bytes.
  const char* a = kr::json_number_chars(ours, value);
  const char* b = nlohmann::detail::to_chars(theirs, theirs + sizeof theirs, value);
  const std::string_view x(ours, static_cast<std::size_t>(a - ours));
  const std::string_view y(theirs, static_cast<std::size_t>(b - theirs));
  char probe[kr::JSON_NUMBER_CHARS];
  // The fast path is probed on |value|, and whatever it writes into probe is discarded. So x and
  // -x always count alike, and `fast` is set whether or not the texts match.
  fast = kr::short_decimal_chars(probe, std::fabs(value)) != nullptr;
  if (x == y) return true;
  // The counter grows on every difference, but only the first 20 are printed. %a shows the exact
  // double, so a difference can be reproduced.
  if (++differences <= 20)
    std::printf("DIFFERENT %a: ours %.*s, nlohmann %.*s\n", value, static_cast<int>(x.size()),
                x.data(), static_cast<int>(y.size()), y.data());
  return false;
}

struct Family {
  const char* name;
  std::uint64_t checked = 0;
  std::uint64_t short_texts = 0;
  // Non-finite values (NaN and infinity bit patterns, or an ulp walk that steps past the largest
  // double) return before counting. `checked` is therefore finite doubles only.
  void check(double value) {
    if (!std::isfinite(value)) return;
    bool fast = false;
    same(value, fast);
    ++checked;
    short_texts += fast ? 1 : 0;
  }
  // The value and up to `steps` doubles either side of it.
  void check_around(double value, int steps) {
    check(value);
    double up = value, down = value;
    for (int i = 0; i < steps; ++i) {
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, -INFINITY);
      check(up);
      check(down);
    }
  }
  void report() const {
    std::printf("%-34s %12llu doubles, %12llu by the fast path\n", name,
                static_cast<unsigned long long>(checked),
                static_cast<unsigned long long>(short_texts));
  }
};

// Builds the decimal as digits and a negative exponent, then parses it with from_chars, giving the
// nearest double. For example, (108345, 5, true) becomes "-108345e-5", which reads as -1.08345. If
// the parse fails, value stays 0.
double from_text(std::uint64_t digits, int fraction_digits, bool negative) {
  char text[48];
  // A uint64 has at most 20 digits, so the 24-byte limit always fits.
  auto r = std::to_chars(text, text + 24, digits);
  std::size_t len = static_cast<std::size_t>(r.ptr - text);
  // digits * 10^-fraction_digits as text, read back the way a reader reads it.
  char out[64];
  std::size_t n = 0;
  if (negative) out[n++] = '-';
  std::memcpy(out + n, text, len);
  n += len;
  n += static_cast<std::size_t>(std::snprintf(out + n, 16, "e-%d", fraction_digits));
  double value = 0;
  std::from_chars(out, out + n, value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t millions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  // The same seed replays the same doubles, and the seed is printed at the end so a failing run
  // can be repeated.
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261216;
  const std::uint64_t n = millions * 1000000;
  std::mt19937_64 rng(seed);
  const auto started = std::chrono::steady_clock::now();

  Family table{"edge values"};
  const double edges[] = {0.0,
                          1.0,
                          0.1,
                          0.2,
                          0.3,
                          1.1,
                          1.08345,
                          1.005,
                          2.675,
                          4.35,
                          0x1p-10,
                          0x1p-11,
                          1e15,
                          999999999999999.0,
                          999999999999999.9,
                          99999999999999.99,
                          123456789012345.0,
                          12345678901234.5,
                          0.123456789012345,
                          0.000976562500000001,
                          0x1p52,
                          0x1p53,
                          1e-4,
                          1e-5,
                          1e23,
                          5e-324,
                          2.2250738585072014e-308,
                          1.7976931348623157e308,
                          9007199254740993.0,
                          0.30000000000000004};
  for (double e : edges) {
    // Negating 0.0 gives -0.0, a distinct double, so both zeros are checked.
    table.check_around(e, 64);
    table.check_around(-e, 64);
  }
  // Every power of two from the smallest subnormal to the largest binade: 2098 powers, each with 4
  // neighbours either side.
  for (int p = -1074; p <= 1023; ++p) table.check_around(std::ldexp(1.0, p), 4);
  for (int p = -30; p <= 30; ++p) table.check_around(std::pow(10.0, p), 16);

  Family bits{"any bit pattern"};
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t b = rng();
    double v = 0;
    // memcpy reinterprets the 64 random bits as a double.
    std::memcpy(&v, &b, sizeof v);
    bits.check(v);
  }

  Family range{"any double in [2^-10, 1e15)"};
  std::uniform_int_distribution<int> exponent(-10, 49);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The top 52 random bits scaled by 2^-52 give a mantissa in [1, 2). With exponents -10..49 the
    // values reach just under 2^50 ≈ 1.126e15.
    const double v = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, exponent(rng));
    // Values at or above 1e15 are halved back into range. For example, 1.9·2^49 ≈ 1.07e15 becomes
    // about 5.35e14.
    range.check(v < 1e15 ? v : v / 2);
  }

  Family prices{"price-like decimals and neighbours"};
  std::uniform_int_distribution<int> fraction(0, 8);
  std::uniform_int_distribution<int> width(1, 9);
  // Each check_around with 3 steps checks 7 doubles, so n/7 iterations give about n doubles.
  for (std::uint64_t i = 0; i < n / 7; ++i) {
    const int w = width(rng);
    std::uint64_t limit = 1;
    for (int j = 0; j < w; ++j) limit *= 10;
    // Gives up to `w` digits. With w = 3, for example, digits fall in 0..999.
    const std::uint64_t digits = rng() % limit;
    prices.check_around(from_text(digits, fraction(rng), (rng() & 1) != 0), 3);
  }

  Family long_decimals{"12-15 digit decimals and neighbours"};
  std::uniform_int_distribution<int> wide_fraction(0, 17);
  std::uniform_int_distribution<std::uint64_t> wide_digits(100000000000ULL, 999999999999999ULL);
  // Two steps per side means 5 doubles per call, hence n/5.
  for (std::uint64_t i = 0; i < n / 5; ++i)
    long_decimals.check_around(from_text(wide_digits(rng), wide_fraction(rng), false), 2);

  Family counts{"whole numbers (volumes)"};
  for (std::uint64_t i = 0; i < n; ++i) counts.check(static_cast<double>(rng() % 100000000));

  // Speed on prices as a terminal sends them (5 decimals near 1.1), for the record.
  {
    std::vector<double> sample;
    // 5 fraction digits over 100000..119999 give prices from 1.00000 to 1.19999.
    for (int i = 0; i < 1000000; ++i) sample.push_back(from_text(100000 + rng() % 20000, 5, false));
    char buf[kr::JSON_NUMBER_CHARS];
    std::size_t bytes = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      for (double v : sample)
        bytes += static_cast<std::size_t>(kr::json_number_chars(buf, v) - buf);
      auto t1 = std::chrono::steady_clock::now();
      for (double v : sample)
        bytes +=
            static_cast<std::size_t>(nlohmann::detail::to_chars(buf, buf + sizeof buf, v) - buf);
      auto t2 = std::chrono::steady_clock::now();
      // The sample holds 10^6 numbers, so dividing the total ns by 1e6 gives ns per number.
      std::printf("prices: ours %.1f ns, nlohmann %.1f ns a number\n",
                  std::chrono::duration<double, std::nano>(t1 - t0).count() / 1e6,
                  std::chrono::duration<double, std::nano>(t2 - t1).count() / 1e6);
    }
    // The summed lengths are read here, so both timed loops produce a result that is used.
    if (bytes == 0) std::printf("?\n");
  }
  for (const Family* f : {&table, &bits, &range, &prices, &long_decimals, &counts}) f->report();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("seed %llu, %.1f s, %llu different\n", static_cast<unsigned long long>(seed), seconds,
              static_cast<unsigned long long>(differences));
  // Any single difference in any family makes the exit status 1.
  return differences == 0 ? 0 : 1;
}
