// One owned reference of a GLib object: released when the handle goes, so an early
// return cannot leak it. Transfer it out with release() when the toolkit takes it over.
#pragma once

#include <glib-object.h>

#include <utility>

namespace kr {

template <class T, void (*Unref)(T*)>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  explicit GRef(T* owned) : ptr_(owned) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T* release() { return std::exchange(ptr_, nullptr); }
  void reset(T* owned = nullptr) {
    if (ptr_ != nullptr) Unref(ptr_);
    ptr_ = owned;
  }

 private:
  T* ptr_ = nullptr;
};

template <class T>
inline void unref_object(T* p) {
  g_object_unref(p);
}

// A GObject reference.
template <class T>
using GObjectRef = GRef<T, unref_object<T>>;

}  // namespace kr
