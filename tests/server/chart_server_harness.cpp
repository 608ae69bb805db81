// A chart server for the Node and browser tests. Sources are test doubles; the test
// drives quotes over stdin, one command a line:
//   quote KEY BID ASK T   -> broadcast_quote, answers "ok"
//   pages                 -> the number of connected pages
//   keys                  -> the subscribed keys, space-separated
// It prints "port N token T" once listening and exits when stdin closes.
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "server/bridge_state.hpp"
#include "support/fake_source.hpp"
#include "support/test_server.hpp"

int main() {
  std::vector<std::string> extra;
  if (const char* e = std::getenv("KR_BRIDGE_EXTRA_ORIGIN")) extra.emplace_back(e);
  auto bridge = kr::test::start_test_server(extra);
  auto mt5 = std::make_shared<kr::test::FakeSource>("mt5", "MT5");
  mt5->set_symbols({"EURUSD", "XAUUSD"});
  mt5->set_status("ok");
  mt5->history_fn = [](const kr::MarketEntry&, std::uint32_t tf, std::optional<std::int64_t> end,
                       std::uint64_t n) -> kr::Result<std::string> {
    if (tf != 60) return kr::fail("khung thời gian không hợp lệ / invalid timeframe");
    std::vector<kr::Bar> bars;
    const std::int64_t last = end.value_or(1'700'000'040'000);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(n, 3); ++i)
      bars.push_back({last - static_cast<std::int64_t>(i) * 60'000, 1, 2, 0.5, 1.5, 10});
    return kr::bars_to_json(bars);
  };
  auto exness = std::make_shared<kr::test::FakeSource>("exness", "Exness");
  exness->set_symbols_error("mạng lỗi / network down");
  kr::add_or_replace_source(*bridge, mt5);
  kr::add_or_replace_source(*bridge, exness);

  std::cout << "port " << bridge->port << " token " << bridge->token << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quote") {
      kr::Quote q;
      std::string bid, ask;
      in >> q.key >> bid >> ask >> q.t;
      q.bid = std::strtod(bid.c_str(), nullptr);
      q.ask = std::strtod(ask.c_str(), nullptr);
      kr::broadcast_quote(*bridge->pages, q);
      std::cout << "ok" << std::endl;
    } else if (cmd == "pages") {
      std::cout << kr::page_count(*bridge->pages) << std::endl;
    } else if (cmd == "keys") {
      std::string out;
      for (const auto& k : kr::subscribed_keys(*bridge->pages)) out += (out.empty() ? "" : " ") + k;
      std::cout << out << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
