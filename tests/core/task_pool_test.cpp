#include "core/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>

namespace kr {
namespace {

TEST(TaskPool, BlockingTasksRunSideBySideUpToTheLimit) {
  // Each task waits for all the others to have started: this ends only when as many
  // threads as tasks run at once.
  constexpr int TASKS = 4;
  std::latch all_started(TASKS);
  std::atomic<int> done{0};
  {
    TaskPool pool(TASKS);
    for (int i = 0; i < TASKS; ++i) {
      pool.post([&] {
        all_started.arrive_and_wait();
        ++done;
      });
    }
  }  // the destructor waits for them
  EXPECT_EQ(done.load(), TASKS);
}

TEST(TaskPool, QueuedTasksBeyondTheLimitAllRunBeforeTheEnd) {
  std::atomic<int> done{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(TaskPoolDeathTest, ATaskThatThrowsEndsTheProcess) {
  EXPECT_DEATH(
      {
        TaskPool pool(1);
        pool.post([] { throw std::runtime_error("boom"); });
      },
      "a worker task failed");
}

}  // namespace
}  // namespace kr
