#include "testing/fake_main_loop.h"

#include <optional>

namespace hb::testing {

void FakeMainLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
}

TimerId FakeMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mu_);
  return timers_.once(now_ + delay, std::move(task));
}

TimerId FakeMainLoop::every(std::chrono::milliseconds period, Task task) {
  std::lock_guard lock(mu_);
  return timers_.every(now_, period, std::move(task));
}

void FakeMainLoop::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.cancel(id);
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
    std::optional<TimerTable::Due> due;
    {
      std::lock_guard lock(mu_);
      due = timers_.takeDue(end);
      now_ = due ? due->at : end;
    }
    if (!due) break;
    due->task();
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
