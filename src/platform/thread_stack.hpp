// Running one job on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>

namespace kr {

// Runs `work` on a new thread with `stack_bytes` of stack and waits for it. False when
// the thread cannot be created (nothing has run then).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kr
