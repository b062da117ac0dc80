/*
 * Runs tasks on detached threads that take them from one queue under one mutex. A spawn wakes a
 * waiting worker or starts another, and a worker that gets no task within the idle timeout ends.
 * Each thread shares ownership of the state.
 */
#include "shell/task_pool.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace zarn::shell {

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_timeout;
};

namespace {

void worker(std::shared_ptr<TaskPool::Shared> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    ++s->idle;
    bool got =
        s->wake.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->stopping; });
    // The count drops only once the lock is held again, so until then spawn sees a woken worker
    // and its queued task together.
    --s->idle;
    // Stopping alone does not end a worker while tasks are queued: the queue is drained first.
    if (!got || s->queue.empty()) {
      --s->workers;
      return;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    // Released so that other workers can go on and the task may call spawn itself.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[warn] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[warn] task failed\n");
    }
    lock.lock();
  }
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(std::move(task));
  // Every queued task needs its own idle worker, or a blocked task could
  // hold up the ones behind it.
  if (shared_->idle >= shared_->queue.size()) {
    shared_->wake.notify_one();
    return;
  }
  ++shared_->workers;
  std::thread(worker, shared_).detach();
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

}  // namespace zarn::shell
