#include "app/restore.hpp"

#include "core/quote_pages.hpp"
#include "core/task_pool.hpp"
#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "mt5/mt5_credentials.hpp"
#include "mt5/mt5_poll.hpp"
#include "mt5/mt5_source.hpp"
#include "server/market_loader.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"

namespace kr {

void restore_mt5(AppState& app, const Config& config, const SourceFactory& sources) {
  if (!config.mt5) return;
  const auto text = unprotect_secret(*config.mt5);
  if (!text) return;
  const auto credentials = parse_mt5_credentials(*text);
  if (!credentials) return;
  auto client = sources.mt5_client(credentials->url, credentials->key);
  if (!client) return;
  auto source = Mt5Source::create(std::move(*client));
  start_mt5_poll_thread(source, page_list_pages(app.bridge->pages));
  // Current before registered: the loader's trade question finds it.
  app.mt5_source.set(source);
  register_mt5_source(app, source, 0, false);
}

void restore_exness(AppState& app, const Config& config, const SourceFactory& sources) {
  if (!config.exness) return;
  const auto text = unprotect_secret(*config.exness);
  if (!text) return;
  const auto key = parse_exness_key(*text);
  if (!key) return;
  // The stored texts as they are: the connect command stored them untrimmed.
  auto source = ExnessSource::create(normalize_gateway(key->gateway), key->account, key->api_key,
                                     key->private_key, sources.exness_options());
  start_detached_thread(
      "the Exness quote thread",
      [source, pages = page_list_pages(app.bridge->pages)] { quote_thread_start(source, pages); });
  register_exness_source(app, source, 0);
}

void start_market_loaders(const AppStateHandle& app) {
  for (auto& source : snapshot_sources(*app->bridge)) {
    start_detached_thread("a market-list loader", [source, app] { load_market_list(source, app); });
  }
}

}  // namespace kr
