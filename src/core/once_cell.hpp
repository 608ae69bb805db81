// A value set once and then read from any thread. Setting it twice, or reading it before
// it is set, is a broken invariant and ends the process with the cell's message.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "core/fatal.hpp"

namespace kr {

template <class T>
class OnceCell {
 public:
  explicit constexpr OnceCell(std::string_view message) : message_(message) {}

  void set(std::shared_ptr<T> value) {
    if (!value || claimed_.exchange(true)) fatal(message_);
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
