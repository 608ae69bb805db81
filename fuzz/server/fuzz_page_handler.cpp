// Arbitrary text as a page request: the handler must answer every input with one JSON
// object that has "ok", and never crash.
#include <cstdlib>

#include "server/bridge_state.hpp"
#include "server/page_protocol.hpp"
#include "support/fake_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* mt5 = new std::shared_ptr<kr::test::FakeSource>(
      std::make_shared<kr::test::FakeSource>("mt5", "MT5"));
  static kr::BridgeState* bridge = [] {
    auto* b = new kr::BridgeState;
    b->pages = kr::make_page_list();
    auto& source = *mt5;
    source->set_symbols({"EURUSD", "XAUUSD"});
    auto exness = std::make_shared<kr::test::FakeSource>("exness", "Exness");
    exness->set_symbols_error("down");
    kr::add_or_replace_source(*b, source);
    kr::add_or_replace_source(*b, exness);
    return b;
  }();
  static const std::uint64_t page =
      kr::join_page(*bridge->pages, std::make_shared<kr::PageQueue>());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string written = kr::page_reply_text(*bridge, page, text);
  (*mt5)->history_calls.clear();  // the double records every call; keep memory flat
  const auto reply = kr::parse_json(written);
  if (!reply || !reply->is_object() || !reply->contains("ok")) std::abort();
  return 0;
}
