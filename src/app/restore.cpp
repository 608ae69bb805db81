/*
 * Rebuilds the saved MT5 and Exness sources from the stored settings without a network call, and
 * starts their threads. Each restore opens the protected secret, parses it, builds the source
 * through the SourceFactory, starts its worker thread and registers it with 0 markets. Any failing
 * step returns nullptr and writes nothing to the settings. Market-list loaders are started
 * separately, one detached thread per registered source.
 */
#include "app/restore.hpp"

#include "core/task_pool.hpp"
#include "exness/exness_source.hpp"
#include "exness/quote_stream.hpp"
#include "mt5/mt5_credentials.hpp"
#include "mt5/mt5_poll.hpp"
#include "mt5/mt5_source.hpp"
#include "platform/secret_text.hpp"
#include "server/market_loader.hpp"
#include "server/page_list.hpp"
#include "store/config_store.hpp"
#include "store/secret.hpp"

namespace kr {

SourceHandle restore_mt5(AppState& app, const Config& config, const SourceFactory& sources) {
  if (!config.mt5) return nullptr;
  auto opened = unprotect_secret(*config.mt5);
  if (!opened) return nullptr;
  const SecretText text(std::move(*opened));
  auto credentials = parse_mt5_credentials(text.text());
  if (!credentials) return nullptr;
  auto client = sources.mt5_client(std::move(credentials->url), std::move(credentials->key));
  if (!client) return nullptr;
  auto source = Mt5Source::create(std::move(*client));
  // The poll thread gets the page list as read at this point, before the source is registered.
  start_mt5_poll_thread(source, page_list_pages(app.bridge->pages));
  // Current before registered: the loader's trade question finds it.
  app.mt5_source.set(source);
  register_mt5_source(app, source, 0, false);
  return source;
}

SourceHandle restore_exness(AppState& app, const Config& config, const SourceFactory& sources) {
  if (!config.exness) return nullptr;
  auto opened = unprotect_secret(*config.exness);
  if (!opened) return nullptr;
  const SecretText text(std::move(*opened));
  auto key = parse_exness_key(text.text());
  if (!key) return nullptr;
  // The stored texts as they are: the connect command stored them untrimmed. The keys
  // move into the source, so no copy of them is left behind.
  auto source = ExnessSource::create(normalize_gateway(key->gateway), std::move(key->account),
                                     std::move(key->api_key), std::move(key->private_key),
                                     sources.exness_options());
  start_detached_thread(
      "the Exness quote thread",
      [source, pages = page_list_pages(app.bridge->pages)] { quote_thread_start(source, pages); });
  register_exness_source(app, source, 0);
  return source;
}

void start_market_loaders(const AppStateHandle& app) {
  // Loaders start from a snapshot of the registry, so a source registered after the snapshot gets
  // no loader from this call.
  for (auto& source : snapshot_sources(*app->bridge)) start_market_loader(source, app);
}

void start_market_loader(const SourceHandle& source, const AppStateHandle& app) {
  start_detached_thread("a market-list loader", [source, app] { load_market_list(source, app); });
}

}  // namespace kr
