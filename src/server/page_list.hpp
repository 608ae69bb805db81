// The connected chart pages: their subscriptions and outgoing queues, and the frames that
// go to them. The chart server fills and drains it; source threads reach it only through
// subscribed_keys and the broadcasts below. How the threads meet here is written down at
// the head of server/chart_server.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/market.hpp"
#include "core/quote_pages.hpp"
#include "core/synchronized.hpp"
#include "platform/unique_fd.hpp"

namespace kr {

// About 8 MiB of text may wait for one page; a page over it is dropped.
inline constexpr std::size_t PAGE_QUEUE_LIMIT_BYTES = std::size_t{8} << 20;

// The header of a server's WebSocket Text frame (FIN set, not masked) for a payload of
// `size` bytes, written to `out`; returns its length (2, 4 or 10).
std::size_t text_frame_header(std::size_t size, char (&out)[10]);

// One outgoing Text frame, header and payload in one immutable block. A server's frames
// are not masked, so the same bytes go to every page: copies share the block. A quote
// push also carries its market key, so that an "unsub" can find the key's pushes.
class TextFrame {
 public:
  TextFrame() = default;
  explicit TextFrame(std::string_view payload, std::string_view key = {});

  // Header and payload, as they go on the wire.
  std::string_view bytes() const { return {block_.get(), header_ + size_}; }
  // The JSON text.
  std::string_view payload() const { return {block_.get() + header_, size_}; }
  // The market key of a quote push; empty for any other frame.
  std::string_view key() const { return {block_.get() + header_ + size_, key_size_}; }
  explicit operator std::string() const { return std::string(payload()); }

 private:
  std::shared_ptr<char[]> block_;  // header, payload, key
  std::size_t size_ = 0;
  std::size_t key_size_ = 0;
  std::uint8_t header_ = 0;
};

// One page's outgoing queue of complete frames. Puts never wait for the page; the page's
// own thread takes them. The owner of the receiving end calls close_receiver() when it
// leaves; after that, puts report `Gone`.
//
// Waking the receiver: the first put after a take (and an overflow) is due to wake it;
// the put reports that, and the caller wakes it once its locks are released, through
// the queue's eventfd (or a test's callback).
class PageQueue {
 public:
  enum class PutResult { Queued, Gone, Overflow };

  explicit PageQueue(std::size_t limit_bytes = PAGE_QUEUE_LIMIT_BYTES) : limit_(limit_bytes) {}
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Appends `frames` in order; `wake` is set when wake() is due.
  PutResult put(std::span<const TextFrame> frames, bool& wake);
  void wake();

  // Everything queued, oldest first, into `into` (emptied first; the queue keeps its
  // storage for next time). The bytes stay counted against the bound until sent().
  void take_all(std::vector<TextFrame>& into);
  std::vector<TextFrame> take_all();
  // The receiver has written `bytes` of the payloads it took.
  void sent(std::size_t bytes);
  // More than the bound waited: the page is to be dropped.
  bool overflowed() const;
  // Drops the queued pushes of `key`.
  void drop_pushes_of(std::string_view key);

  // The eventfd the receiver waits on (made on the first call; closed with the queue).
  // Call it before the queue is shared.
  int wake_fd();
  // A callback instead of the eventfd; set before the queue is shared.
  void set_wake(std::function<void()> wake);
  // Drops the receiving end: later puts report `Gone`, queued frames are discarded.
  void close_receiver();

 private:
  struct State {
    std::vector<TextFrame> frames;
    std::size_t waiting_bytes = 0;  // payloads queued plus taken but not yet written
    bool receiver_open = true;
    bool overflow = false;
    bool wake_pending = false;  // woken (or due to be) since the last take
  };

  mutable Synchronized<State> state_;
  // Set before the queue is shared, and never changed after.
  const std::size_t limit_;
  UniqueFd wake_fd_;
  std::function<void()> wake_callback_;
};

using PageQueueHandle = std::shared_ptr<PageQueue>;

struct PageClient {
  std::set<std::string, std::less<>> subs;
  std::uint64_t id = 0;
  PageQueueHandle tx;
};

// Lock order: see server/chart_server.hpp.
struct PageList {
  Synchronized<std::vector<PageClient>> clients;
  Synchronized<std::uint64_t> next_id{std::uint64_t{0}};
};

using PageListHandle = std::shared_ptr<PageList>;

PageListHandle make_page_list();

// The union of every page's subscribed market keys.
std::set<std::string> subscribed_keys(PageList& pages);

// Queues the quote push for every page subscribed to `quote.key`.
void broadcast_quote(PageList& pages, const Quote& quote);
// The same for several quotes handed over together (one poll pass, one burst of ticks):
// each page gets its pushes in the given order and is woken once.
void broadcast_quotes(PageList& pages, std::span<const Quote> quotes);

// The compact JSON text of the quote push {"ask","bid","ev":"q","key","t"}.
std::string quote_push_text(const Quote& quote);

// Appends a new page with no subscriptions; returns its id (1 for the first page).
std::uint64_t join_page(PageList& pages, PageQueueHandle tx);
// Removes the page's entry.
void leave_page(PageList& pages, std::uint64_t id);
// Adds or removes one key of the page's subscriptions. An unsubscribe also drops the
// key's pushes still queued for the page, under the same lock as the change, so no push
// of the key reaches the page's queue after it returns.
void subscribe_page(PageList& pages, std::uint64_t id, const std::string& key);
void unsubscribe_page(PageList& pages, std::uint64_t id, const std::string& key);
// The number of connected pages (the status record shows it).
std::size_t page_count(PageList& pages);

// The page list behind the sources' interface (each page woken once per batch). The
// adapter keeps the list alive as long as it lives.
QuotePagesHandle page_list_pages(PageListHandle pages);

}  // namespace kr
