#include "core/page_list.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json_write.hpp"

namespace kr {

std::size_t text_frame_header(std::size_t size, char (&out)[10]) {
  out[0] = static_cast<char>(0x81);  // FIN, Text
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xff);
    return 4;
  }
  out[1] = 127;
  for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xff);
  return 10;
}

TextFrame::TextFrame(std::string_view payload) : size_(payload.size()) {
  char head[10];
  header_ = static_cast<std::uint8_t>(text_frame_header(payload.size(), head));
  block_ = std::make_shared_for_overwrite<char[]>(header_ + size_);
  std::memcpy(block_.get(), head, header_);
  if (size_ != 0) std::memcpy(block_.get() + header_, payload.data(), size_);
}

namespace {

// At most this many frames per gathered write (the system's limit is 1024 pieces).
constexpr std::size_t MAX_SEND_FRAMES = 256;

// One non-blocking gathered write of `frames`, the first without its first `offset`
// bytes; `asked` is set to the bytes offered. The result as of sendmsg.
ssize_t send_frames(int fd, std::span<const TextFrame> frames, std::size_t offset,
                    std::size_t& asked) {
  iovec iov[MAX_SEND_FRAMES];
  const std::size_t count = std::min(frames.size(), MAX_SEND_FRAMES);
  asked = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto bytes = frames[i].bytes();
    if (i == 0) bytes.remove_prefix(offset);
    iov[i] = {const_cast<char*>(bytes.data()), bytes.size()};
    asked += bytes.size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

PageQueue::~PageQueue() = default;

PageQueue::PutResult PageQueue::put_locked(std::span<const TextFrame> frames, bool& wake,
                                           bool quiet) {
  if (!receiver_open_) return PutResult::Gone;
  if (overflow_) return PutResult::Overflow;
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.payload().size();
  if (waiting_bytes_ + bytes > limit_) {
    // The page is not keeping up; its thread drops it. Nothing more is queued for it.
    overflow_ = true;
    frames_.clear();
    front_written_ = 0;
    wake = true;
    return PutResult::Overflow;
  }
  waiting_bytes_ += bytes;
  frames_.insert(frames_.end(), frames.begin(), frames.end());
  if (!quiet && !wake_pending_) {
    wake_pending_ = true;
    wake = true;
  }
  return PutResult::Queued;
}

PageQueue::PutResult PageQueue::put_for_writer(std::span<const TextFrame> frames, bool& hand,
                                               bool& wake) {
  std::lock_guard guard(mutex_);
  // A receiver that is due to take writes these frames with what it takes.
  if (direct_fd_.load(std::memory_order_relaxed) < 0 || write_failed_ || wake_pending_)
    return put_locked(frames, wake);
  const auto result = put_locked(frames, wake, true);
  if (result == PutResult::Queued && !writer_due_) {
    writer_due_ = true;
    hand = true;
  }
  return result;
}

void PageQueue::write_queued(std::vector<TextFrame>& batch) {
  batch.clear();
  bool wake_receiver = false;
  std::unique_lock writing(writer_, std::try_to_lock);
  int fd = -1;
  std::size_t offset = 0;  // bytes of batch.front() already on the wire
  {
    std::lock_guard guard(mutex_);
    writer_due_ = false;
    if (!receiver_open_ || frames_.empty()) return;
    fd = direct_fd_.load(std::memory_order_relaxed);
    if (!writing.owns_lock() || fd < 0 || overflow_ || write_failed_ || wake_pending_) {
      // The receiver holds the writer lock (it may have taken for the last time just
      // before these frames came, or be about to let the lock go), or is to write for
      // another reason: it is woken unless a wake-up or a take is already due.
      if (!wake_pending_) {
        wake_pending_ = true;
        wake_receiver = true;
      }
    } else {
      batch.swap(frames_);
      offset = std::exchange(front_written_, 0);
    }
  }
  if (batch.empty()) {
    if (wake_receiver) wake();
    return;
  }
  std::size_t done = 0;          // frames written whole
  std::size_t done_payload = 0;  // their payload bytes
  bool failed = false;
  while (done < batch.size()) {
    const auto rest = std::span(batch).subspan(done);
    std::size_t asked = 0;
    const ssize_t n =
        send_frames(fd, rest.first(std::min(rest.size(), MAX_SEND_FRAMES)), offset, asked);
    if (n < 0) {
      failed = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    // Step over the frames written whole; a frame written in part keeps its offset.
    auto left = static_cast<std::size_t>(n);
    while (done < batch.size() && left >= batch[done].bytes().size() - offset) {
      left -= batch[done].bytes().size() - offset;
      done_payload += batch[done].payload().size();
      offset = 0;
      ++done;
    }
    offset += left;
    if (static_cast<std::size_t>(n) < asked) break;  // the socket is full
  }
  {
    std::lock_guard guard(mutex_);
    waiting_bytes_ -= std::min(done_payload, waiting_bytes_);
    if (failed) {
      // The page's thread sees it and ends the page.
      write_failed_ = true;
      wake_pending_ = true;
      wake_receiver = true;
    } else if (done < batch.size()) {
      // The rest goes before what was queued meanwhile; the receiver writes it once the
      // socket takes more. It stays counted as waiting.
      frames_.insert(frames_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done),
                     batch.end());
      front_written_ = offset;
      if (!wake_pending_) {
        wake_pending_ = true;
        wake_receiver = true;
      }
    }
  }
  writing.unlock();
  batch.clear();  // freed outside the locks
  if (wake_receiver) wake();
}

PageQueue::PutResult PageQueue::put_all_quiet(std::span<const TextFrame> frames, bool& wake) {
  std::lock_guard guard(mutex_);
  return put_locked(frames, wake);
}

PageQueue::PutResult PageQueue::put_all(std::span<const TextFrame> frames) {
  bool due = false;
  const auto result = put_all_quiet(frames, due);
  if (due) wake();
  return result;
}

PageQueue::PutResult PageQueue::put(TextFrame frame) { return put_all(std::span(&frame, 1)); }

PageQueue::PutResult PageQueue::send_quiet(std::span<const TextFrame> frames, bool& wake,
                                           std::chrono::steady_clock::time_point now) {
  if (direct_fd_.load(std::memory_order_relaxed) < 0 || !writer_.try_lock()) {
    std::lock_guard guard(mutex_);
    last_send_ = now;
    return put_locked(frames, wake);
  }
  std::unique_lock writing(writer_, std::adopt_lock);
  return write_locked(frames, wake, now);
}

PageQueue::PutResult PageQueue::write_locked(std::span<const TextFrame> frames, bool& wake,
                                             std::chrono::steady_clock::time_point now) {
  int fd = -1;
  {
    std::lock_guard guard(mutex_);
    const bool dense = now - last_send_ < DENSE_GAP;
    last_send_ = now;
    // Anything queued, or a receiver about to take, goes first: these frames queue behind.
    fd = direct_fd_.load(std::memory_order_relaxed);
    if (!receiver_open_ || overflow_ || write_failed_ || fd < 0 || !frames_.empty() ||
        wake_pending_ || dense)
      return put_locked(frames, wake);
  }
  // At most this many frames per write; the rest are queued as a socket's remainder.
  std::size_t asked = 0;
  const ssize_t n =
      send_frames(fd, frames.first(std::min(frames.size(), std::size_t{64})), 0, asked);
  std::lock_guard guard(mutex_);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    // The page's thread sees it and ends the page.
    write_failed_ = true;
    wake = true;
    return PutResult::Queued;
  }
  // Step over the frames written whole; the rest go first in line.
  std::size_t left = n < 0 ? 0 : static_cast<std::size_t>(n);
  std::size_t done = 0;
  while (done < frames.size() && left >= frames[done].bytes().size())
    left -= frames[done++].bytes().size();
  if (done == frames.size()) return PutResult::Queued;
  const auto rest = frames.subspan(done);
  std::size_t bytes = 0;
  for (const auto& f : rest) bytes += f.payload().size();
  // Others may have queued behind while the socket was written: the remainder goes
  // before them. It is queued even over the bound, so that no frame is cut short.
  frames_.insert(frames_.begin(), rest.begin(), rest.end());
  front_written_ = left;
  waiting_bytes_ += bytes;
  if (waiting_bytes_ > limit_) overflow_ = true;
  if (!wake_pending_ || overflow_) {
    wake_pending_ = true;
    wake = true;
  }
  return PutResult::Queued;
}

bool PageQueue::partly_written() const {
  std::lock_guard guard(mutex_);
  return front_written_ != 0;
}

void PageQueue::stop_direct_writes() {
  std::lock_guard guard(mutex_);
  direct_fd_.store(-1, std::memory_order_relaxed);
}

void PageQueue::wake() {
  // Both are set before the queue is shared and never change after.
  if (wake_callback_) {
    wake_callback_();
  } else if (wake_fd_.valid()) {
    const std::uint64_t one = 1;
    // A full counter (never in practice) already means "wake up".
    [[maybe_unused]] const auto n = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

std::size_t PageQueue::take_all(std::vector<TextFrame>& into, bool stay_awake) {
  into.clear();
  std::lock_guard guard(mutex_);
  wake_pending_ = stay_awake;
  into.swap(frames_);
  return std::exchange(front_written_, 0);
}

std::vector<TextFrame> PageQueue::take_all() {
  std::vector<TextFrame> out;
  take_all(out);
  return out;
}

void PageQueue::sent(std::size_t bytes) {
  std::lock_guard guard(mutex_);
  waiting_bytes_ -= std::min(bytes, waiting_bytes_);
}

bool PageQueue::overflowed() const {
  std::lock_guard guard(mutex_);
  return overflow_;
}

bool PageQueue::failed() const {
  std::lock_guard guard(mutex_);
  return overflow_ || write_failed_;
}

int PageQueue::wake_fd() {
  std::lock_guard guard(mutex_);
  if (!wake_fd_.valid()) wake_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return wake_fd_.get();
}

void PageQueue::set_wake(std::function<void()> wake) {
  std::lock_guard guard(mutex_);
  wake_callback_ = std::move(wake);
}

void PageQueue::close_receiver() {
  std::vector<TextFrame> dropped;
  {
    std::lock_guard writing(writer_);  // waits out a write under way
    std::lock_guard guard(mutex_);
    receiver_open_ = false;
    direct_fd_.store(-1, std::memory_order_relaxed);
    dropped.swap(frames_);
  }
  // Freed outside the lock.
}

unsigned PageQueue::begin_put() {
  const unsigned round = put_round_ & 1;
  puts_in_flight_[round].fetch_add(1, std::memory_order_relaxed);
  return round;
}

void PageQueue::end_put(unsigned round) {
  if (puts_in_flight_[round].fetch_sub(1, std::memory_order_release) == 1)
    puts_in_flight_[round].notify_all();
}

unsigned PageQueue::next_put_round() { return put_round_++ & 1; }

void PageQueue::wait_for_puts(unsigned round) {
  // Only puts that began before the round ended count here, and they are few and short.
  for (;;) {
    const unsigned left = puts_in_flight_[round].load(std::memory_order_acquire);
    if (left == 0) return;
    puts_in_flight_[round].wait(left, std::memory_order_acquire);
  }
}

PageList::PageList() : wake_all_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PageList::~PageList() {
  for (auto& writer : writers_) {
    if (!writer) continue;
    {
      std::lock_guard guard(writer->mutex);
      writer->stop = true;
    }
    writer->wake.notify_one();
    writer->thread.join();
  }
}

void PageList::run_writer(Writer& writer) {
  pthread_setname_np(pthread_self(), "page-writer");
  std::vector<PageSender> mine;
  std::vector<TextFrame> batch;
  for (;;) {
    {
      std::unique_lock lock(writer.mutex);
      while (writer.queues.empty() && !writer.stop) {
        writer.sleeping = true;
        writer.wake.wait(lock);
      }
      writer.sleeping = false;
      if (writer.stop) return;
      mine.swap(writer.queues);
    }
    for (const auto& queue : mine) queue->write_queued(batch);
    mine.clear();
  }
}

void PageList::hand_to_writer(unsigned index, std::vector<PageSender>& queues) {
  Writer* writer = started_[index].load(std::memory_order_acquire);
  if (writer == nullptr) {
    std::lock_guard guard(writers_mutex_);
    if (!writers_[index]) {
      auto made = std::make_unique<Writer>();
      try {
        made->thread = std::thread(run_writer, std::ref(*made));
      } catch (const std::system_error&) {
        // No thread to be had: this one writes them.
        std::vector<TextFrame> batch;
        for (const auto& queue : queues) queue->write_queued(batch);
        queues.clear();
        return;
      }
      writers_[index] = std::move(made);
      started_[index].store(writers_[index].get(), std::memory_order_release);
    }
    writer = writers_[index].get();
  }
  bool asleep = false;
  {
    std::lock_guard guard(writer->mutex);
    if (writer->queues.empty())
      writer->queues.swap(queues);
    else
      writer->queues.insert(writer->queues.end(), queues.begin(), queues.end());
    asleep = std::exchange(writer->sleeping, false);
  }
  queues.clear();
  if (asleep) writer->wake.notify_one();
}

void PageList::wake_all() {
  if (!wake_all_fd_.valid()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_all_fd_.get(), &one, sizeof one);
}

PageListHandle make_page_list() { return std::make_shared<PageList>(); }

std::set<std::string> subscribed_keys(PageList& pages) {
  return pages.clients.with_lock([](const std::vector<PageClient>& clients) {
    std::set<std::string> keys;
    for (const auto& page : clients) keys.insert(page.subs.begin(), page.subs.end());
    return keys;
  });
}

namespace {

void append_quote_push(std::string& out, const Quote& quote) {
  // {"ask","bid","ev":"q","key","t"}: the keys in byte-wise order.
  out += R"({"ask":)";
  append_json_number(out, quote.ask);
  out += R"(,"bid":)";
  append_json_number(out, quote.bid);
  out += R"(,"ev":"q","key":)";
  append_json_string(out, quote.key);
  out += R"(,"t":)";
  append_json_integer(out, quote.t);
  out += '}';
}

// What only a push of `key` holds: its key member and the start of the next.
std::string quote_push_key_part(std::string_view key) {
  std::string part = R"(,"key":)";
  append_json_string(part, key);
  part += R"(,"t":)";
  return part;
}

}  // namespace

void PageQueue::discard_pushes_of(std::string_view key) {
  const std::string part = quote_push_key_part(key);
  std::vector<TextFrame> dropped;  // freed after the lock
  std::lock_guard guard(mutex_);
  // A frame partly on the wire is finished: the page would get a cut frame otherwise.
  const auto from = frames_.begin() + (front_written_ != 0 && !frames_.empty() ? 1 : 0);
  const auto kept = std::stable_partition(from, frames_.end(), [&](const TextFrame& f) {
    const auto text = f.payload();
    return !(text.starts_with(R"({"ask":)") && text.find(part) != std::string_view::npos);
  });
  for (auto it = kept; it != frames_.end(); ++it) {
    waiting_bytes_ -= std::min(it->payload().size(), waiting_bytes_);
    dropped.push_back(std::move(*it));
  }
  frames_.erase(kept, frames_.end());
}

std::string quote_push_text(const Quote& quote) {
  std::string text;
  append_quote_push(text, quote);
  return text;
}

void broadcast_quote(PageList& pages, const Quote& quote) {
  broadcast_quotes(pages, std::span(&quote, 1));
}

void broadcast_quotes(PageList& pages, std::span<const Quote> quotes) {
  if (quotes.empty()) return;
  // Per source thread, reused: no allocation per call once warm.
  struct Due {
    PageSender tx;
    std::size_t first = 0, count = 0;  // its frames in `mine`
    unsigned round = 0;                // of its put (PageQueue::begin_put)
  };
  thread_local std::string text;
  thread_local std::vector<TextFrame> frames;  // one per quote, shared by its pages
  thread_local std::vector<TextFrame> mine;    // each due page's frames, one after another
  thread_local std::vector<Due> due;
  thread_local std::vector<PageSender> to_wake;
  thread_local std::vector<PageSender> handed[PageList::MAX_WIDE_WRITERS];
  frames.clear();
  for (const Quote& quote : quotes) {
    text.clear();
    append_quote_push(text, quote);
    frames.emplace_back(text);
  }
  // Under the list's lock only the pages' handles and frames are gathered; the puts (and
  // the socket writes they may make) come after it.
  std::size_t hearing = 0;  // pages that hear the shared wake-up
  pages.clients.with_lock([&](std::vector<PageClient>& clients) {
    for (const auto& page : clients) {
      if (page.tx->hears_wake_all()) ++hearing;
      const std::size_t first = mine.size();
      for (std::size_t i = 0; i < quotes.size(); ++i)
        if (page.subs.contains(quotes[i].key)) mine.push_back(frames[i]);
      if (mine.size() != first)
        due.push_back({page.tx, first, mine.size() - first, page.tx->begin_put()});
    }
  });
  // Each write straight to a socket costs this thread the write and its loopback
  // delivery; past a few pages one thread writing them all in turn falls behind the
  // page threads writing in parallel, so a wide broadcast only queues.
  // Such a broadcast is written by the page list's writer threads, each taking its share
  // of the pages, so that no page thread is woken for it.
  constexpr std::size_t MAX_DIRECT_PAGES = 16;
  const bool writes = pages.direct_writes.load(std::memory_order_relaxed);
  const bool direct = writes && due.size() <= MAX_DIRECT_PAGES;
  const unsigned writers =
      writes && !direct
          ? std::min(pages.wide_writers.load(std::memory_order_relaxed), PageList::MAX_WIDE_WRITERS)
          : 0;
  const auto now =
      direct ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::vector<PageSender> gone;
  for (std::size_t i = 0; i < due.size(); ++i) {
    auto& page = due[i];
    const std::span<const TextFrame> its(mine.data() + page.first, page.count);
    bool wake = false;
    PageQueue::PutResult result;
    if (direct) {
      result = page.tx->send_quiet(its, wake, now);
    } else if (writers != 0) {
      bool hand = false;
      result = page.tx->put_for_writer(its, hand, wake);
      if (hand) handed[i * writers / due.size()].push_back(page.tx);
    } else {
      result = page.tx->put_all_quiet(its, wake);
    }
    page.tx->end_put(page.round);
    if (result == PageQueue::PutResult::Gone)
      gone.push_back(page.tx);  // its thread has gone
    else if (wake)
      to_wake.push_back(page.tx);
  }
  if (!gone.empty())
    pages.clients.with_lock([&](std::vector<PageClient>& clients) {
      // The other entries keep their order.
      std::erase_if(clients, [&](const PageClient& page) {
        return std::ranges::find(gone, page.tx) != gone.end();
      });
    });
  for (unsigned w = 0; w < writers; ++w)
    if (!handed[w].empty()) pages.hand_to_writer(w, handed[w]);
  // The wake-ups go out after the lock: each is a system call that may start a thread.
  // When at least half of the pages that hear the shared wake-up are due, one write
  // wakes them all (the others find nothing and wait again).
  const auto waking = static_cast<std::size_t>(
      std::ranges::count_if(to_wake, [](const PageSender& q) { return q->hears_wake_all(); }));
  const bool all = pages.wake_all_fd() >= 0 && waking >= 2 && 2 * waking >= hearing;
  for (const auto& queue : to_wake)
    if (!all || !queue->hears_wake_all()) queue->wake();
  if (all) pages.wake_all();
  to_wake.clear();
  due.clear();
  mine.clear();
  frames.clear();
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
  PageSender tx;
  unsigned ended = 0;
  with_page(pages, id, [&](PageClient& page) {
    auto it = page.subs.find(key);
    if (it == page.subs.end()) return;
    page.subs.erase(it);
    tx = page.tx;
    ended = tx->next_put_round();
  });
  if (!tx) return;
  // A broadcast that chose this page's frames before the change may not have put them
  // yet; once it has, what it queued of the key is dropped with the rest.
  tx->wait_for_puts(ended);
  tx->discard_pushes_of(key);
}

std::size_t page_count(PageList& pages) {
  return pages.clients.with_lock(
      [](const std::vector<PageClient>& clients) { return clients.size(); });
}

}  // namespace kr
