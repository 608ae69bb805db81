/*
 * Shared helpers over the market vocabulary: finding a time frame, checking a symbol, building a
 * market key, writing bars as JSON and ordering bars by open time. bars_to_json writes into a
 * string sized for the longest possible bars, then trims it to what was written.
 */
#include "core/market.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/json_write.hpp"

namespace kr {

const Timeframe* find_timeframe(std::uint32_t seconds) {
  const auto* it = std::ranges::find(TIMEFRAMES, seconds, &Timeframe::seconds);
  return it == TIMEFRAMES.end() ? nullptr : &*it;
}

bool is_valid_symbol(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  // Any byte of a multi-byte UTF-8 character is >= 0x80 and fails here, so checking
  // bytes is the same as checking whole characters.
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' ||
           c == '-' || c == '.' || c == '_';
  });
}

std::string market_key(std::string_view source_id, std::string_view symbol) {
  std::string key;
  key.reserve(source_id.size() + 1 + symbol.size());
  // Only ASCII a to z are raised (c - 32 takes 'a', 97, to 'A', 65); every other byte, UTF-8 bytes
  // included, is kept as it is.
  for (char c : source_id) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  key.push_back(':');
  key.append(symbol);
  return key;
}

namespace {

template <std::size_t N>
char* put(char* out, const char (&text)[N]) {
  // N counts the literal's terminating NUL, which is not copied: R"({"c":)" has N of 6 and writes
  // 5 bytes.
  std::memcpy(out, text, N - 1);
  return out + (N - 1);
}

}  // namespace

std::string bars_to_json(const std::vector<Bar>& bars) {
  // Written in place into room for the longest bar: a comma, the keys and marks, five
  // numbers and one integer.
  constexpr std::size_t MAX_BAR = 32 + 5 * JSON_NUMBER_CHARS + 20;
  std::string out;
  // The lambda returns the length actually written, which shrinks the string to it; with no bars
  // the text is "[]".
  out.resize_and_overwrite(2 + bars.size() * MAX_BAR, [&](char* begin, std::size_t) {
    char* p = begin;
    *p++ = '[';
    for (const Bar& bar : bars) {
      // When only the '[' is written, no bar has been yet, so the first bar gets no comma.
      if (p - begin > 1) *p++ = ',';
      p = json_number_chars(put(p, R"({"c":)"), bar.c);
      p = json_number_chars(put(p, R"(,"h":)"), bar.h);
      p = json_number_chars(put(p, R"(,"l":)"), bar.l);
      p = json_number_chars(put(p, R"(,"o":)"), bar.o);
      p = put(p, R"(,"t":)");
      // 20 bytes hold the longest int64 text, "-9223372036854775808".
      p = std::to_chars(p, p + 20, bar.t).ptr;
      p = json_number_chars(put(p, R"(,"v":)"), bar.v);
      *p++ = '}';
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - begin);
  });
  return out;
}

std::vector<std::uint32_t> default_timeframes() {
  std::vector<std::uint32_t> out;
  out.reserve(TIMEFRAMES.size());
  for (const auto& tf : TIMEFRAMES) out.push_back(tf.seconds);
  return out;
}

void sort_unique_bars(std::vector<Bar>& bars) {
  // Stable, so unique keeps the earliest of equal times: times 5a, 3, 5b give 3, 5a.
  std::ranges::stable_sort(bars, {}, &Bar::t);
  const auto dup = std::ranges::unique(bars, {}, &Bar::t);
  bars.erase(dup.begin(), dup.end());
}

}  // namespace kr
