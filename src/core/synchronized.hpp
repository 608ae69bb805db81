// A value and the mutex that guards it, kept together so that the value cannot be
// reached without the lock.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kr {

template <class T, class Mutex = std::mutex>
class Synchronized {
 public:
  Synchronized() = default;
  template <class... Args>
  explicit Synchronized(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Synchronized(T value) : value_(std::move(value)) {}

  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  // A locked view; the lock is held for the view's lifetime.
  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(f)(value_);
  }

  // Shared (read) access, for a reader-writer mutex.
  template <class F>
  decltype(auto) with_shared_lock(F&& f) const
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    std::shared_lock guard(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  T copy() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace kr
