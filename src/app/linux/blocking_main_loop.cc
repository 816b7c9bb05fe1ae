/*
 * One mutex guards the queue, the timer table and the quit flag. One condition variable is
 * notified by every post, timer addition and quit, so a runUntil() that is waiting rechecks its
 * state.
 */
#include "app/linux/blocking_main_loop.h"

namespace hb::app {

void BlockingMainLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_all();
}

TimerId BlockingMainLoop::add(const std::function<TimerId(TimePoint now)>& make) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    // make runs under the lock, and now() is read here, so a delay counts from the moment of the
    // call.
    id = make(now());
  }
  wake_.notify_all();
  return id;
}

TimerId BlockingMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  // The lambda captures delay and task by reference; add() calls it before returning, while both
  // still exist.
  return add([&](TimePoint now) { return timers_.once(now + delay, std::move(task)); });
}

TimerId BlockingMainLoop::every(std::chrono::milliseconds period, Task task) {
  return add([&](TimePoint now) { return timers_.every(now, period, std::move(task)); });
}

void BlockingMainLoop::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.cancel(id);
}

void BlockingMainLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool BlockingMainLoop::runUntil(TimePoint deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (quit_) {
      // Clearing the flag means one quit() ends exactly one run, whether it comes during a run or
      // before the next.
      quit_ = false;
      return true;
    }
    Task task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else {
      const TimePoint t = now();
      auto due = timers_.takeDue(t);
      if (!due) {
        // The deadline is checked only when nothing is queued or due, so a run whose deadline has
        // already passed still drains every queued task and due timer.
        if (t >= deadline) return false;
        const auto next = timers_.nextDue();
        // Sleeps until the earlier of the next timer and the deadline, then loops to recheck
        // everything.
        wake_.wait_until(lock, next && *next < deadline ? *next : deadline);
        continue;
      }
      task = std::move(due->task);
    }
    // Tasks run without the lock: they post, add and cancel timers themselves.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace hb::app
