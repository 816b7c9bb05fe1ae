#include "testing/fake_main_loop.h"

#include <limits>

namespace hb::testing {

void FakeMainLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
}

TimerId FakeMainLoop::addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period, Task task) {
  std::lock_guard lock(mu_);
  TimerId id = nextId_++;
  timers_[id] = Timer{now_ + delay, period, std::move(task)};
  return id;
}

TimerId FakeMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  return addTimer(delay, std::chrono::milliseconds(0), std::move(task));
}

TimerId FakeMainLoop::every(std::chrono::milliseconds period, Task task) {
  if (period <= std::chrono::milliseconds(0)) period = std::chrono::milliseconds(1);
  return addTimer(period, period, std::move(task));
}

void FakeMainLoop::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

FakeMainLoop::TimePoint FakeMainLoop::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

size_t FakeMainLoop::runPending() {
  size_t ran = 0;
  for (;;) {
    Task t;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    t();
    ++ran;
  }
}

void FakeMainLoop::advance(std::chrono::milliseconds d) {
  TimePoint end;
  {
    std::lock_guard lock(mu_);
    end = now_ + d;
  }
  runPending();
  for (;;) {
    TimerId id = 0;
    Task task;
    {
      std::lock_guard lock(mu_);
      // The earliest due timer; ids break ties, so creation order holds.
      auto best = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= end && (best == timers_.end() || it->second.due < best->second.due)) {
          best = it;
        }
      }
      if (best == timers_.end()) {
        now_ = end;
        break;
      }
      id = best->first;
      now_ = best->second.due;
      if (best->second.period.count() > 0) {
        task = best->second.task;
        best->second.due += best->second.period;
      } else {
        task = std::move(best->second.task);
        timers_.erase(best);
      }
    }
    (void)id;
    task();
    runPending();
  }
  runPending();
}

bool FakeMainLoop::waitForPost(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return posted_.wait_for(lock, limit, [&] { return !queue_.empty(); });
}

size_t FakeMainLoop::pendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::chrono::milliseconds FakeMainLoop::elapsed() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
}

void ManualExecutor::submit(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
}

size_t ManualExecutor::runAll() {
  size_t ran = 0;
  for (;;) {
    Task t;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    t();
    ++ran;
  }
}

size_t ManualExecutor::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace hb::testing
