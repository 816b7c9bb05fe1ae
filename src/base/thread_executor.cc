/*
 * Runs submitted tasks on a fixed set of worker threads that all pull from one deque guarded by
 * mu_. submit appends and wakes one worker. shutdown sets stopping_, takes the queue, wakes every
 * worker and joins them.
 */
#include "base/thread_executor.h"

namespace hb {

ThreadExecutor::ThreadExecutor(unsigned workers) {
  // Zero is raised to one, so submitted work always has a thread to run on.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ThreadExecutor::~ThreadExecutor() { shutdown(); }

void ThreadExecutor::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Swapping under the lock empties the shared queue at once; the taken tasks are destroyed when
    // dropped leaves scope.
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // The dropped tasks' captures are destroyed here, outside the lock.
}

void ThreadExecutor::submit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadExecutor::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // stopping_ is checked before the queue, so once shutdown begins no queued task starts, even
      // if some remain.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the lock, so other workers and submit() can proceed while it works.
    task();
  }
}

}  // namespace hb
