// The connected chart pages: their subscriptions and outgoing queues. The chart server
// fills and drains it; source threads reach it only through the two functions below.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/market.hpp"
#include "core/synchronized.hpp"
#include "platform/unique_fd.hpp"

namespace kr {

// About 8 MiB of text may wait for one page; a page over it is dropped.
inline constexpr std::size_t PAGE_QUEUE_LIMIT_BYTES = std::size_t{8} << 20;

// The header of a server's WebSocket Text frame (FIN set, not masked) for a payload of
// `size` bytes, written to `out`; returns its length (2, 4 or 10).
std::size_t text_frame_header(std::size_t size, char (&out)[10]);

// One outgoing Text frame, header and payload in one immutable block. A server's frames
// are not masked, so the same bytes go to every page: copies share the block.
class TextFrame {
 public:
  TextFrame() = default;
  explicit TextFrame(std::string_view payload);

  // Header and payload, as they go on the wire.
  std::string_view bytes() const { return {block_.get(), header_ + size_}; }
  // The JSON text.
  std::string_view payload() const { return {block_.get() + header_, size_}; }
  explicit operator std::string() const { return std::string(payload()); }

 private:
  std::shared_ptr<char[]> block_;
  std::size_t size_ = 0;
  std::uint8_t header_ = 0;
};

// One page's outgoing queue of complete frames. Any thread may put frames on it without
// waiting; the page's own thread takes them. The receiving end's owner calls
// close_receiver() when it leaves; after that, puts report `Gone`.
//
// Waking the receiver: the first put after a take (and an overflow) signals the queue's
// eventfd, which the receiver waits on; a test may give a callback instead. The signal
// is sent after the queue's lock is released.
//
// Writing straight to the page: once the receiver has given its socket (write_directly),
// send_quiet() writes the frames to it at once on the caller's thread when the page is idle,
// so a push to a sleeping page costs one write and no wake-up. Idle means that the
// caller gets the page's writer lock without waiting (the receiver holds it while it
// handles a request and while it has anything of its own to write), nothing is queued,
// the receiver has not said it will take again soon, and the last push came more than
// DENSE_GAP ago (faster pushes are written by the receiver in batches, one gathered
// write per wake-up). Otherwise the frames are queued as by put. What the socket does not take is
// queued first in line, the part of a frame already written noted, and the receiver woken; a socket
// that fails marks the queue failed and wakes the receiver, which ends the page.
class PageQueue {
 public:
  enum class PutResult { Queued, Gone, Overflow };

  explicit PageQueue(std::size_t limit_bytes = PAGE_QUEUE_LIMIT_BYTES) : limit_(limit_bytes) {}
  ~PageQueue();
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  PutResult put(TextFrame frame);
  PutResult put(std::string_view text) { return put(TextFrame(text)); }
  // Several frames under one lock, with at most one wake-up.
  PutResult put_all(std::span<const TextFrame> frames);
  // As put_all, but the wake-up is left to the caller: `wake` is set when wake() is due.
  PutResult put_all_quiet(std::span<const TextFrame> frames, bool& wake);
  // Written to the page's socket when it is idle, else as put_all_quiet. `now` is the
  // caller's time of the call: pushes that come closer together than DENSE_GAP are
  // queued, so that the receiver writes them in batches.
  PutResult send_quiet(std::span<const TextFrame> frames, bool& wake,
                       std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::microseconds DENSE_GAP{100};
  void wake();

  // A wide broadcast's put: the frames are queued without waking the receiver, for a
  // writer thread of the page list to write (write_queued). `hand` is set when the queue
  // is to be handed to a writer; it is not while it already waits for one, or while the
  // receiver is due to take anyway. Without a socket to write to, as put_all_quiet.
  PutResult put_for_writer(std::span<const TextFrame> frames, bool& hand, bool& wake);
  // On a writer thread, for a queue handed over by put_for_writer: writes everything
  // queued with gathered writes when it gets the writer lock without waiting, else wakes
  // the receiver to write it. A remainder the socket did not take is queued first in
  // line, and the receiver woken to wait for the socket; a failed socket marks the queue
  // failed and wakes the receiver. `batch` is the caller's storage, left empty.
  void write_queued(std::vector<TextFrame>& batch);

  // Everything queued, oldest first. The bytes stay counted as waiting until sent().
  std::vector<TextFrame> take_all();
  // The same into `into` (emptied first), whose storage the queue keeps for next time.
  // With `stay_awake` the receiver promises to take again soon: puts until then do not
  // wake it (and send_quiet() queues). Returns how many bytes of the first frame are already
  // on the wire (a write straight to the socket that it took in part).
  std::size_t take_all(std::vector<TextFrame>& into, bool stay_awake = false);
  // The receiver has written `bytes` of the payloads it took.
  void sent(std::size_t bytes);
  bool overflowed() const;
  // Overflowed, or a write straight to the socket failed: the page is to be dropped.
  bool failed() const;

  // The receiver's socket, for send_quiet() to write to (non-blocking, the receiver's to
  // close). Set before the queue is shared. The receiver holds writer() whenever it
  // writes to the socket itself.
  void write_directly(int socket_fd) { direct_fd_.store(socket_fd, std::memory_order_relaxed); }
  std::mutex& writer() { return writer_; }
  // No more writes to the socket from send_quiet(); call it holding writer().
  void stop_direct_writes();
  // Whether the first queued frame is partly on the wire already; the receiver takes
  // it before it writes anything else.
  bool partly_written() const;

  // The eventfd the receiver waits on (made on the first call; closed with the queue).
  // Call it before the queue is shared.
  int wake_fd();
  // A callback instead of the eventfd; set before the queue is shared.
  void set_wake(std::function<void()> wake);
  // The receiver also waits on its page list's shared wake-up (PageList::wake_all_fd),
  // so a broadcast may wake it with that one instead of its own. Set before the queue is
  // shared.
  void hear_wake_all() { hears_wake_all_ = true; }
  bool hears_wake_all() const { return hears_wake_all_; }
  // Drops the receiving end: later puts report `Gone`, queued frames are discarded, and
  // no write to the socket is under way or follows. Call it without holding writer().
  void close_receiver();

  // Broadcasts on their way to this page. A broadcast picks the page's frames under the
  // page list's lock and puts them after it, so a put may come after the page has
  // unsubscribed. begin_put() (under the list's lock) and end_put() bracket each such put;
  // an unsubscribe moves to the next round (under the list's lock) and waits for the
  // puts of the round before, all of which chose their frames before the change.
  unsigned begin_put();
  void end_put(unsigned round);
  unsigned next_put_round();  // returns the round that ended
  void wait_for_puts(unsigned round);
  // Drops the queued quote pushes of `key` (not a frame already partly on the wire).
  void discard_pushes_of(std::string_view key);

 private:
  // With `quiet` the receiver is not woken for the frames (an overflow still wakes it).
  PutResult put_locked(std::span<const TextFrame> frames, bool& wake, bool quiet = false);
  PutResult write_locked(std::span<const TextFrame> frames, bool& wake,
                         std::chrono::steady_clock::time_point now);

  std::mutex writer_;  // taken before mutex_, never while holding it
  mutable std::mutex mutex_;
  std::vector<TextFrame> frames_;
  std::size_t front_written_ = 0;   // bytes of frames_.front() already on the wire
  std::atomic<int> direct_fd_{-1};  // changed only holding both locks
  bool write_failed_ = false;
  std::chrono::steady_clock::time_point last_send_;  // of the last send_quiet
  bool writer_due_ = false;        // handed to a writer thread that has not taken it yet
  std::size_t waiting_bytes_ = 0;  // payloads queued plus taken but not yet written
  std::size_t limit_;
  bool receiver_open_ = true;
  bool overflow_ = false;
  bool wake_pending_ = false;
  bool hears_wake_all_ = false;
  UniqueFd wake_fd_;
  std::function<void()> wake_callback_;
  unsigned put_round_ = 0;  // guarded by the page list's lock
  std::atomic<unsigned> puts_in_flight_[2] = {0, 0};
};

using PageSender = std::shared_ptr<PageQueue>;

struct PageClient {
  std::set<std::string, std::less<>> subs;
  std::uint64_t id = 0;
  PageSender tx;
};

class PageList {
 public:
  PageList();
  ~PageList();
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;

  Synchronized<std::vector<PageClient>> clients;
  Synchronized<std::uint64_t> next_id{std::uint64_t{0}};
  // Whether a broadcast writes straight to idle pages (PageQueue::send_quiet) or only
  // queues (the fan-out benchmark compares the two).
  std::atomic<bool> direct_writes{true};
  // How many writer threads write a wide broadcast (one due to more pages than one
  // thread writes in time) to the pages' sockets, sharing the pages between them. 0: a
  // wide broadcast only queues and wakes each page's thread. Started on first use.
  // Off until a stall is found: a page that stops reading while the writers serve it
  // can be left with pushes queued and its thread not woken (seen under tsan).
  std::atomic<unsigned> wide_writers{0};
  static constexpr unsigned MAX_WIDE_WRITERS = 4;

  // An eventfd that every page thread may wait on beside its own queue's: one write wakes
  // all of them. A broadcast that is due to wake most pages (one quote for every page)
  // makes that one system call instead of one per page, so the source thread is not
  // preempted by each page it wakes in turn. -1 when it could not be made.
  int wake_all_fd() const { return wake_all_fd_.get(); }
  void wake_all();

  // Hands `queues` to writer thread `index` (< MAX_WIDE_WRITERS), starting it first if it
  // is not running; each queue gets PageQueue::write_queued on that thread.
  void hand_to_writer(unsigned index, std::vector<PageSender>& queues);

 private:
  struct Writer {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<PageSender> queues;  // handed over, not yet taken
    bool sleeping = false;
    bool stop = false;
    std::thread thread;
  };
  static void run_writer(Writer& writer);

  UniqueFd wake_all_fd_;
  std::mutex writers_mutex_;  // guards starting them
  std::unique_ptr<Writer> writers_[MAX_WIDE_WRITERS];
  std::atomic<Writer*> started_[MAX_WIDE_WRITERS] = {};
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
std::uint64_t join_page(PageList& pages, PageSender tx);
// Removes the page's entry.
void leave_page(PageList& pages, std::uint64_t id);
// Adds or removes one key of the page's subscriptions. Once unsubscribe_page() returns,
// no push of the key reaches the page's queue or socket until it subscribes again:
// broadcasts under way are waited for, and the key's pushes still queued are dropped.
void subscribe_page(PageList& pages, std::uint64_t id, const std::string& key);
void unsubscribe_page(PageList& pages, std::uint64_t id, const std::string& key);
// The number of connected pages (the status record shows it).
std::size_t page_count(PageList& pages);

}  // namespace kr
