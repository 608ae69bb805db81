// The one way a source's worker thread reaches the chart pages: the union of their
// subscriptions and the broadcast of quotes. In the program the chart server's page list
// stands behind it (page_list_pages, server/page_list.hpp); tests put a fake in its place.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>

#include "core/market.hpp"

namespace kr {

// Every call may come from any source thread at any time, several at once; an
// implementation locks what it shares and never waits on the network.
class QuotePages {
 public:
  virtual ~QuotePages() = default;
  // The union of every page's subscribed market keys.
  virtual std::set<std::string> subscribed_keys() = 0;
  // The quote push for every page subscribed to `quote.key`.
  virtual void broadcast_quote(const Quote& quote) = 0;
  // Several quotes handed over together (one poll pass, one burst of ticks): each page
  // gets its pushes in the given order. By default one after the other.
  virtual void broadcast_quotes(std::span<const Quote> quotes) {
    for (const Quote& quote : quotes) broadcast_quote(quote);
  }
};

using QuotePagesHandle = std::shared_ptr<QuotePages>;

}  // namespace kr
