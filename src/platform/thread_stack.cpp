/*
 * Runs one job on a new pthread with a chosen stack size and joins it, so the caller blocks until
 * the job ends.
 */
#include "platform/thread_stack.hpp"

#include <pthread.h>

namespace kr {

namespace {

// arg is the caller's std::function, which stays alive because the caller joins before returning.
void* thread_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  pthread_t thread{};
  const bool created =
      ::pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
      ::pthread_create(&thread, &attr, thread_body, const_cast<std::function<void()>*>(&work)) == 0;
  ::pthread_attr_destroy(&attr);
  if (created) ::pthread_join(thread, nullptr);
  return created;
}

}  // namespace kr
