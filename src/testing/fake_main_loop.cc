#include "testing/fake_main_loop.h"

#include <optional>

namespace hb::testing {
namespace {

// Runs the tasks queued under `mu` (and those they queue) on this thread,
// without holding the lock while one runs. Returns how many ran.
size_t drain(std::mutex& mu, std::deque<Task>& queue) {
  size_t ran = 0;
  for (;;) {
    Task t;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) return ran;
      t = std::move(queue.front());
      queue.pop_front();
    }
    t();
    ++ran;
  }
}

}  // namespace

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

size_t FakeMainLoop::runPending() { return drain(mu_, queue_); }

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

size_t ManualExecutor::runAll() { return drain(mu_, queue_); }

size_t ManualExecutor::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace hb::testing
