#include "core/page_list.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace kr {

PageQueue::PutResult PageQueue::put(std::string text) {
  std::lock_guard guard(mutex_);
  if (!receiver_open_) return PutResult::Gone;
  if (overflow_) return PutResult::Overflow;
  if (waiting_bytes_ + text.size() > limit_) {
    // The page is not keeping up; its thread drops it. Nothing more is queued for it.
    overflow_ = true;
    texts_.clear();
    if (wake_) wake_();
    return PutResult::Overflow;
  }
  waiting_bytes_ += text.size();
  texts_.push_back(std::move(text));
  if (!wake_pending_ && wake_) {
    wake_pending_ = true;
    wake_();
  }
  return PutResult::Queued;
}

std::deque<std::string> PageQueue::take_all() {
  std::lock_guard guard(mutex_);
  wake_pending_ = false;
  return std::exchange(texts_, {});
}

void PageQueue::sent(std::size_t bytes) {
  std::lock_guard guard(mutex_);
  waiting_bytes_ -= std::min(bytes, waiting_bytes_);
}

bool PageQueue::overflowed() const {
  std::lock_guard guard(mutex_);
  return overflow_;
}

void PageQueue::set_wake(std::function<void()> wake) {
  std::lock_guard guard(mutex_);
  wake_ = std::move(wake);
}

void PageQueue::close_receiver() {
  std::deque<std::string> dropped;
  std::function<void()> wake;
  {
    std::lock_guard guard(mutex_);
    receiver_open_ = false;
    dropped.swap(texts_);
    wake.swap(wake_);
  }
  // Freed outside the lock.
}

PageListHandle make_page_list() { return std::make_shared<PageList>(); }

std::set<std::string> subscribed_keys(PageList& pages) {
  return pages.clients.with_lock([](const std::vector<PageClient>& clients) {
    std::set<std::string> keys;
    for (const auto& page : clients) keys.insert(page.subs.begin(), page.subs.end());
    return keys;
  });
}

std::string quote_push_text(const Quote& quote) {
  Json push = Json::object();
  push["ask"] = quote.ask;
  push["bid"] = quote.bid;
  push["ev"] = "q";
  push["key"] = quote.key;
  push["t"] = quote.t;
  return to_json_text(push);
}

void broadcast_quote(PageList& pages, const Quote& quote) {
  const std::string text = quote_push_text(quote);
  std::vector<PageSender> gone;  // released after the lock
  pages.clients.with_lock([&](std::vector<PageClient>& clients) {
    std::erase_if(clients, [&](PageClient& page) {
      if (!page.subs.contains(quote.key)) return false;
      if (page.tx->put(text) != PageQueue::PutResult::Gone) return false;
      gone.push_back(std::move(page.tx));
      return true;
    });
  });
}

std::uint64_t join_page(PageList& pages, PageSender tx) {
  // next_id before clients, the one place that holds both.
  return pages.next_id.with_lock([&](std::uint64_t& next_id) {
    const std::uint64_t id = ++next_id;
    pages.clients.with_lock([&](std::vector<PageClient>& clients) {
      clients.push_back(PageClient{{}, id, std::move(tx)});
    });
    return id;
  });
}

void leave_page(PageList& pages, std::uint64_t id) {
  std::vector<PageClient> removed;  // freed after the lock
  pages.clients.with_lock([&](std::vector<PageClient>& clients) {
    auto it = std::ranges::find_if(clients, [&](const PageClient& p) { return p.id == id; });
    while (it != clients.end()) {
      removed.push_back(std::move(*it));
      clients.erase(it);
      it = std::ranges::find_if(clients, [&](const PageClient& p) { return p.id == id; });
    }
  });
}

namespace {

template <class F>
void with_page(PageList& pages, std::uint64_t id, F&& f) {
  pages.clients.with_lock([&](std::vector<PageClient>& clients) {
    auto it = std::ranges::find_if(clients, [&](const PageClient& p) { return p.id == id; });
    if (it != clients.end()) f(*it);
  });
}

}  // namespace

void subscribe_page(PageList& pages, std::uint64_t id, const std::string& key) {
  with_page(pages, id, [&](PageClient& page) { page.subs.insert(key); });
}

void unsubscribe_page(PageList& pages, std::uint64_t id, const std::string& key) {
  with_page(pages, id, [&](PageClient& page) {
    if (auto it = page.subs.find(key); it != page.subs.end()) page.subs.erase(it);
  });
}

std::size_t page_count(PageList& pages) {
  return pages.clients.with_lock([](const std::vector<PageClient>& clients) { return clients.size(); });
}

}  // namespace kr
