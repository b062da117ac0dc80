// The growable pool on which asynchronous commands run: a task takes an idle
// worker or starts a new one, and idle workers end after a while.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zarn::shell {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Workers are detached: a task still blocked at exit does not hold the
  // process, and the pool's shared state outlives this object until the last
  // worker ends.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Never blocks and never refuses: any number of tasks may run at once.
  void spawn(std::function<void()> task);

  std::size_t worker_count() const;

  struct Shared;  // held by the detached workers

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarn::shell
