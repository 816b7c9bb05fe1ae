// ThreadExecutor: an Executor backed by a fixed set of worker threads.
//
// Work runs in submission order per worker, on whichever worker is free. The
// destructor stops taking work, lets the running tasks finish, drops what was
// never started, and joins the workers, so tasks must not block forever.
//
// Threading: submit() is thread-safe, including from the workers themselves.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/main_loop.h"

namespace hb {

class ThreadExecutor final : public Executor {
 public:
  explicit ThreadExecutor(unsigned workers = 2);
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void submit(Task task) override;
  // What the destructor does, earlier: stops taking work, drops what was
  // never started and waits for the running tasks. The program calls it at
  // quit, once whatever the tasks wait on was cancelled, while everything
  // they use still exists. Later calls, and submit() after it, do nothing.
  // Not from a worker.
  void shutdown();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hb
