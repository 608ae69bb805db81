// A value set once and then read from any thread. A second value is dropped and the cell
// left as it was; reading before the cell is set is a broken invariant and ends the
// process with the cell's message.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/fatal.hpp"

namespace kr {

template <class T>
class OnceCell {
 public:
  explicit constexpr OnceCell(std::string_view message) : message_(message) {}

  void set(std::shared_ptr<T> value) {
    if (!value || claimed_.exchange(true)) return;
    value_ = std::move(value);
    published_.store(true, std::memory_order_release);
  }

  const std::shared_ptr<T>& get() const {
    if (!published_.load(std::memory_order_acquire)) fatal(message_);
    return value_;
  }

  bool is_set() const { return published_.load(std::memory_order_acquire); }

 private:
  std::string_view message_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> published_{false};
  std::shared_ptr<T> value_;  // written once, before published_
};

}  // namespace kr
