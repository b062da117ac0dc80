/*
 * Checks the pool's growth, its reuse of workers and its handling of exceptions from outside,
 * through counters the tasks raise and worker_count. The loops poll up to a limit, so a count that
 * never arrives fails an expectation instead of hanging the run.
 */
#include "shell/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarn::shell {
namespace {

TEST(TaskPool, GrowsSoThatBlockedTasksNeverHoldUpOthers) {
  TaskPool pool;
  constexpr int kTasks = 24;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished = 0;
  // Every task waits until all have started: only a pool that gives each
  // its own worker lets this finish.
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // Waiting gives up the mutex, so the other tasks can raise the count. With only 23 workers
      // it would stop at 23 until the ten seconds had passed.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; });
      ++finished;
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; }));
  lock.unlock();
  for (int i = 0; i < 200 && finished < kTasks; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(TaskPool, ReusesIdleWorkersAndLetsThemEnd) {
  TaskPool pool(std::chrono::milliseconds(100));
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.spawn([&] { ++done; });
    // Task i has run once done reaches i + 1; only then is the next one spawned.
    for (int t = 0; t < 100 && done <= i; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.worker_count(), 1u);  // one after another: one worker served all
  // The idle timeout is 100 ms here, and the loop allows about a second.
  for (int t = 0; t < 100 && pool.worker_count() > 0; ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.worker_count(), 0u);
}

TEST(TaskPool, ATaskThatThrowsDoesNotEndTheWorker) {
  TaskPool pool;
  std::atomic<bool> ran = false;
  pool.spawn([] { throw std::runtime_error("boom"); });
  pool.spawn([&] { ran = true; });
  for (int t = 0; t < 200 && !ran; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace zarn::shell
