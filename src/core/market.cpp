#include "core/market.hpp"

#include <algorithm>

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
  for (char c : source_id) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  key.push_back(':');
  key.append(symbol);
  return key;
}

nlohmann::json bars_to_json(const std::vector<Bar>& bars) {
  nlohmann::json out = nlohmann::json::array();
  auto& array = out.get_ref<nlohmann::json::array_t&>();
  array.reserve(bars.size());
  for (const Bar& bar : bars) {
    array.push_back(
        {{"c", bar.c}, {"h", bar.h}, {"l", bar.l}, {"o", bar.o}, {"t", bar.t}, {"v", bar.v}});
  }
  return out;
}

std::vector<std::uint32_t> default_timeframes() {
  std::vector<std::uint32_t> out;
  out.reserve(TIMEFRAMES.size());
  for (const auto& tf : TIMEFRAMES) out.push_back(tf.seconds);
  return out;
}

void sort_unique_bars(std::vector<Bar>& bars) {
  std::ranges::stable_sort(bars, {}, &Bar::t);
  const auto dup = std::ranges::unique(bars, {}, &Bar::t);
  bars.erase(dup.begin(), dup.end());
}

}  // namespace kr
