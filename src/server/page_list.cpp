#include "server/page_list.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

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

TextFrame::TextFrame(std::string_view payload, std::string_view key)
    : size_(payload.size()), key_size_(key.size()) {
  char head[10];
  header_ = static_cast<std::uint8_t>(text_frame_header(payload.size(), head));
  block_ = std::make_shared_for_overwrite<char[]>(header_ + size_ + key_size_);
  std::memcpy(block_.get(), head, header_);
  if (size_ != 0) std::memcpy(block_.get() + header_, payload.data(), size_);
  if (key_size_ != 0) std::memcpy(block_.get() + header_ + size_, key.data(), key_size_);
}

PageQueue::PutResult PageQueue::put(std::span<const TextFrame> frames, bool& wake) {
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.payload().size();
  std::vector<TextFrame> dropped;  // freed after the lock
  const auto result = state_.with_lock([&](State& s) {
    if (!s.receiver_open) return PutResult::Gone;
    if (s.overflow) return PutResult::Overflow;
    if (s.waiting_bytes + bytes > limit_) {
      // The page is not keeping up; its thread drops it. Nothing more is queued for it.
      s.overflow = true;
      dropped.swap(s.frames);
      wake = true;
      return PutResult::Overflow;
    }
    s.waiting_bytes += bytes;
    s.frames.insert(s.frames.end(), frames.begin(), frames.end());
    if (!s.wake_pending) {
      s.wake_pending = true;
      wake = true;
    }
    return PutResult::Queued;
  });
  return result;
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

void PageQueue::take_all(std::vector<TextFrame>& into) {
  into.clear();
  state_.with_lock([&](State& s) {
    s.wake_pending = false;
    into.swap(s.frames);
  });
}

std::vector<TextFrame> PageQueue::take_all() {
  std::vector<TextFrame> out;
  take_all(out);
  return out;
}

void PageQueue::sent(std::size_t bytes) {
  state_.with_lock([&](State& s) { s.waiting_bytes -= std::min(bytes, s.waiting_bytes); });
}

bool PageQueue::overflowed() const {
  return state_.with_lock([](const State& s) { return s.overflow; });
}

void PageQueue::drop_pushes_of(std::string_view key) {
  state_.with_lock([&](State& s) {
    std::erase_if(s.frames, [&](const TextFrame& f) {
      if (f.key() != key) return false;
      s.waiting_bytes -= std::min(f.payload().size(), s.waiting_bytes);
      return true;
    });
  });
}

int PageQueue::wake_fd() {
  if (!wake_fd_.valid()) wake_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return wake_fd_.get();
}

void PageQueue::set_wake(std::function<void()> wake) { wake_callback_ = std::move(wake); }

void PageQueue::close_receiver() {
  std::vector<TextFrame> dropped;  // freed after the lock
  state_.with_lock([&](State& s) {
    s.receiver_open = false;
    dropped.swap(s.frames);
  });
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

}  // namespace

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
  thread_local std::string text;
  thread_local std::vector<TextFrame> frames;       // one per quote, shared by its pages
  thread_local std::vector<TextFrame> page_frames;  // one page's frames of the batch
  thread_local std::vector<PageQueueHandle> queues_to_wake;
  for (const Quote& quote : quotes) {
    text.clear();
    append_quote_push(text, quote);
    frames.emplace_back(text, quote.key);
  }
  std::vector<PageClient> gone;  // freed after the lock
  pages.clients.with_lock([&](std::vector<PageClient>& clients) {
    for (auto page = clients.begin(); page != clients.end();) {
      page_frames.clear();
      for (std::size_t i = 0; i < quotes.size(); ++i)
        if (page->subs.contains(quotes[i].key)) page_frames.push_back(frames[i]);
      bool wake = false;
      if (!page_frames.empty() && page->tx->put(page_frames, wake) == PageQueue::PutResult::Gone) {
        // Its thread has left; the other entries keep their order.
        gone.push_back(std::move(*page));
        page = clients.erase(page);
        continue;
      }
      if (wake) queues_to_wake.push_back(page->tx);
      ++page;
    }
  });
  page_frames.clear();
  frames.clear();
  // The wake-ups go out after the lock: each is a system call that may start a thread.
  for (const auto& queue : queues_to_wake) queue->wake();
  queues_to_wake.clear();
}

std::uint64_t join_page(PageList& pages, PageQueueHandle tx) {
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
  std::optional<PageClient> removed;  // freed after the lock
  pages.clients.with_lock([&](std::vector<PageClient>& clients) {
    // Ids are unique: join_page hands out each once.
    auto it = std::ranges::find_if(clients, [&](const PageClient& p) { return p.id == id; });
    if (it == clients.end()) return;
    removed = std::move(*it);
    clients.erase(it);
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
  // Every put happens under this lock too: once the key is out of the set, no push of it
  // joins the queue, and those already in it go now.
  with_page(pages, id, [&](PageClient& page) {
    if (page.subs.erase(key) != 0) page.tx->drop_pushes_of(key);
  });
}

std::size_t page_count(PageList& pages) {
  return pages.clients.with_lock(
      [](const std::vector<PageClient>& clients) { return clients.size(); });
}

namespace {

class PageListAdapter final : public QuotePages {
 public:
  explicit PageListAdapter(PageListHandle pages) : pages_(std::move(pages)) {}
  std::set<std::string> subscribed_keys() override { return kr::subscribed_keys(*pages_); }
  void broadcast_quote(const Quote& quote) override { kr::broadcast_quote(*pages_, quote); }
  void broadcast_quotes(std::span<const Quote> quotes) override {
    kr::broadcast_quotes(*pages_, quotes);
  }

 private:
  const PageListHandle pages_;
};

}  // namespace

QuotePagesHandle page_list_pages(PageListHandle pages) {
  return std::make_shared<PageListAdapter>(std::move(pages));
}

}  // namespace kr
