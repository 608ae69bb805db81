// The connected chart pages: their subscriptions and outgoing queues. The chart server
// fills and drains it; source threads reach it only through the two functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/market.hpp"
#include "core/synchronized.hpp"

namespace kr {

// About 8 MiB of text may wait for one page; a page over it is dropped.
inline constexpr std::size_t PAGE_QUEUE_LIMIT_BYTES = std::size_t{8} << 20;

// One page's outgoing queue of complete JSON texts. Any thread may put texts on it
// without waiting; the page's own thread takes them. The receiving end's owner calls
// close_receiver() when it leaves; after that, puts report `Gone`.
class PageQueue {
 public:
  enum class PutResult { Queued, Gone, Overflow };

  explicit PageQueue(std::size_t limit_bytes = PAGE_QUEUE_LIMIT_BYTES) : limit_(limit_bytes) {}

  PutResult put(std::string text);
  // Everything queued, oldest first. The bytes stay counted as waiting until sent().
  std::deque<std::string> take_all();
  // The receiver has written `bytes` of the texts it took.
  void sent(std::size_t bytes);
  bool overflowed() const;

  // Called (under the queue's lock, so it must not block) by the first put after a
  // take_all(), and on overflow; the receiver uses it to wake its thread.
  void set_wake(std::function<void()> wake);
  // Drops the receiving end: later puts report `Gone`, queued texts are discarded.
  void close_receiver();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  std::size_t waiting_bytes_ = 0;  // queued plus taken but not yet written
  std::size_t limit_;
  bool receiver_open_ = true;
  bool overflow_ = false;
  bool wake_pending_ = false;
  std::function<void()> wake_;
};

using PageSender = std::shared_ptr<PageQueue>;

struct PageClient {
  std::set<std::string, std::less<>> subs;
  std::uint64_t id = 0;
  PageSender tx;
};

class PageList {
 public:
  Synchronized<std::vector<PageClient>> clients;
  Synchronized<std::uint64_t> next_id{std::uint64_t{0}};
};

using PageListHandle = std::shared_ptr<PageList>;

PageListHandle make_page_list();

// The union of every page's subscribed market keys.
std::set<std::string> subscribed_keys(PageList& pages);

// Queues the quote push for every page subscribed to `quote.key`.
void broadcast_quote(PageList& pages, const Quote& quote);

// The compact JSON text of the quote push {"ask","bid","ev":"q","key","t"}.
std::string quote_push_text(const Quote& quote);

// Appends a new page with no subscriptions; returns its id (1 for the first page).
std::uint64_t join_page(PageList& pages, PageSender tx);
// Removes the page's entry.
void leave_page(PageList& pages, std::uint64_t id);
// Adds or removes one key of the page's subscriptions.
void subscribe_page(PageList& pages, std::uint64_t id, const std::string& key);
void unsubscribe_page(PageList& pages, std::uint64_t id, const std::string& key);
// The number of connected pages (the status record shows it).
std::size_t page_count(PageList& pages);

}  // namespace kr
