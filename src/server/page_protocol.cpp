/*
 * Turns one Text message from a page into the reply text. page_reply_text parses the message,
 * picks the op and hands off to a reply builder. "hello" and "markets" walk a snapshot of the
 * registered sources, while "sub", "unsub" and "klines" first look the key up through
 * resolve_market. Replies are Json objects whose keys are inserted in byte-wise order, except
 * "klines", which splices the source's bar text in as it comes. "sub" and "unsub" change the
 * page's subscriptions in bridge.pages before the reply is returned.
 */
#include "server/page_protocol.hpp"

#include "core/json.hpp"
#include "core/registry.hpp"

namespace kr {

namespace {

Json ok_reply(const Json& id) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = true;
  return reply;
}

Json hello_reply(const BridgeState& bridge, const Json& id) {
  Json sources = Json::array();
  // Every source in the snapshot is listed, whether or not its market list answers.
  for (const auto& source : snapshot_sources(bridge)) {
    Json tfs = Json::array();
    for (auto tf : source->timeframes()) tfs.push_back(tf);
    Json item = Json::object();
    item["id"] = std::string(source->id());
    item["name"] = std::string(source->name());
    item["state"] = source->status();
    item["tfs"] = std::move(tfs);
    sources.push_back(std::move(item));
  }
  Json reply = ok_reply(id);
  reply["sources"] = std::move(sources);
  reply["version"] = PROTOCOL_VERSION;
  return reply;
}

Json markets_reply(const BridgeState& bridge, const Json& id) {
  Json markets = Json::array();
  for (const auto& source : snapshot_sources(bridge)) {
    auto list = source->symbols();
    // A source whose list fails is skipped, so the others' markets still go out. The entry's
    // symbol serves as both "id" and "symbol".
    if (!list) continue;
    for (const auto& entry : *list) {
      Json item = Json::object();
      item["id"] = entry.symbol;
      item["key"] = entry.key;
      item["src"] = entry.src;
      item["symbol"] = entry.symbol;
      markets.push_back(std::move(item));
    }
  }
  Json reply = ok_reply(id);
  reply["markets"] = std::move(markets);
  return reply;
}

std::string klines_reply(const BridgeState& bridge, const Json& request, const Json& id,
                         const std::string& key) {
  auto found = resolve_market(bridge, key);
  if (!found) return to_json_text(error_reply(id, "unknown market"));
  // Only the low 32 bits of "tf" count.
  const auto tf = static_cast<std::uint32_t>(json_unsigned_member(request, "tf").value_or(0));
  const auto end = json_signed_member(request, "end");
  // A missing "tf" means 0 and a missing "n" means DEFAULT_BAR_COUNT (500); "end" goes to history
  // exactly as found.
  const auto n = json_unsigned_member(request, "n").value_or(DEFAULT_BAR_COUNT);
  auto bars = found->first->history(found->second, tf, end, n);
  if (!bars) return to_json_text(error_reply(id, std::move(bars.error())));
  // {"bars":...,"id":...,"ok":true}: the keys in byte-wise order, the bars as written.
  std::string out = R"({"bars":)";
  out += *bars;
  out += R"(,"id":)";
  // The id is echoed as JSON text: id 7 gives {"bars":[...],"id":7,"ok":true}.
  append_json_text(out, id);
  out += R"(,"ok":true})";
  return out;
}

}  // namespace

std::optional<std::pair<SourceHandle, MarketEntry>> resolve_market(const BridgeState& bridge,
                                                                   std::string_view key) {
  // The prefix is the text before the first ':' (the whole key when there is none), with only
  // ASCII letters lowered. For example, "MT5:EURUSD" finds source "mt5", and the entry must still
  // be "MT5:EURUSD" exactly.
  std::string prefix(key.substr(0, key.find(':')));
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& source : snapshot_sources(bridge)) {
    // Only the first source with that id is searched; a failed list or no matching entry there
    // ends the lookup with nullopt.
    if (source->id() != prefix) continue;
    auto list = source->symbols();
    if (!list) return std::nullopt;
    for (auto& entry : *list)
      if (entry.key == key) return std::pair{source, std::move(entry)};
    return std::nullopt;
  }
  return std::nullopt;
}

Json error_reply(const Json& id, std::string text) {
  Json reply = Json::object();
  reply["error"] = std::move(text);
  reply["id"] = id;
  reply["ok"] = false;
  return reply;
}

std::string page_reply_text(BridgeState& bridge, std::uint64_t page_id, std::string_view text) {
  auto parsed = parse_json(text);
  // No id can be read from unparseable text, so this reply carries none.
  if (!parsed) return R"({"error":"bad json","ok":false})";
  const Json& request = *parsed;
  // A request that is not an object has no members.
  const Json none = Json::object();
  const Json& members = request.is_object() ? request : none;

  // The id stays null when absent; otherwise any JSON value is echoed back unchanged.
  Json id = nullptr;
  if (auto it = members.find("id"); it != members.end()) id = *it;
  std::string key;
  // A "key" of another type counts as no key.
  if (auto it = members.find("key"); it != members.end() && it->is_string())
    key = it->get<std::string>();
  auto op_it = members.find("op");
  if (op_it == members.end() || !op_it->is_string())
    return to_json_text(error_reply(id, "unknown op"));
  const auto& op = op_it->get_ref<const std::string&>();

  if (op == "hello") return to_json_text(hello_reply(bridge, id));
  if (op == "markets") return to_json_text(markets_reply(bridge, id));
  if (op == "sub" || op == "unsub") {
    // Both ops need the key to resolve now, so unsubscribing from a market whose source has gone
    // gets "unknown market".
    if (!resolve_market(bridge, key)) return to_json_text(error_reply(id, "unknown market"));
    // The set changes before the reply is written, so no push for the key can reach
    // the page ahead of this reply.
    if (op == "sub")
      subscribe_page(*bridge.pages, page_id, key);
    else
      unsubscribe_page(*bridge.pages, page_id, key);
    return to_json_text(ok_reply(id));
  }
  if (op == "klines") return klines_reply(bridge, members, id, key);
  return to_json_text(error_reply(id, "unknown op"));
}

}  // namespace kr
