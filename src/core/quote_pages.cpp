/*
 * Adapts a page list to the QuotePages interface that source threads call: each method forwards to
 * the page list's free function, and the shared handle keeps the list alive.
 */
#include "core/quote_pages.hpp"

namespace kr {

namespace {

class PageListPages final : public QuotePages {
 public:
  explicit PageListPages(PageListHandle pages) : pages_(std::move(pages)) {}
  std::set<std::string> subscribed_keys() override { return kr::subscribed_keys(*pages_); }
  void broadcast_quote(const Quote& quote) override { kr::broadcast_quote(*pages_, quote); }
  // Overrides the one-by-one default, so each page gets the whole batch in order and is woken
  // once.
  void broadcast_quotes(std::span<const Quote> quotes) override {
    kr::broadcast_quotes(*pages_, quotes);
  }

 private:
  const PageListHandle pages_;
};

}  // namespace

QuotePagesHandle page_list_pages(PageListHandle pages) {
  return std::make_shared<PageListPages>(std::move(pages));
}

}  // namespace kr
