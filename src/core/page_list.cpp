#include "core/page_list.hpp"

namespace kr {

// Placeholder until the chart server lands: no pages, nothing subscribed.
class PageList {};

PageListHandle make_page_list() { return std::make_shared<PageList>(); }

std::set<std::string> subscribed_keys(PageList&) { return {}; }

void broadcast_quote(PageList&, const Quote&) {}

}  // namespace kr
