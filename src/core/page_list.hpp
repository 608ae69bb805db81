// The connected chart pages: their subscriptions and outgoing queues. The chart server
// fills and drains it; source threads reach it only through the two functions below.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/market.hpp"

namespace kr {

class PageList;
using PageListHandle = std::shared_ptr<PageList>;

PageListHandle make_page_list();

// The union of every page's subscribed market keys.
std::set<std::string> subscribed_keys(PageList& pages);

// Queues the quote push for every page subscribed to `quote.key`.
void broadcast_quote(PageList& pages, const Quote& quote);

}  // namespace kr
