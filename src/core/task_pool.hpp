// A few worker threads that run queued tasks, for work that blocks on the network. Threads
// start on demand, up to the limit. The destructor lets queued tasks finish and joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace kr {

// Starts `body` on a detached thread; a thread that cannot be started ends the process
// with "cannot start " and `what`.
void start_detached_thread(std::string_view what, std::function<void()> body);

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads) : max_threads_(max_threads) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Queues `task`; a thread that cannot be started ends the process. A task must not
  // throw (one that does ends the process).
  void post(std::function<void()> task);

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kr
