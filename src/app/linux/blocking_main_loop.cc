#include "app/linux/blocking_main_loop.h"

namespace hb::app {

void BlockingMainLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_all();
}

TimerId BlockingMainLoop::addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds period, Task task) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    timers_[id] = Timer{now() + delay, period, std::move(task)};
  }
  wake_.notify_all();
  return id;
}

TimerId BlockingMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  return addTimer(delay, std::chrono::milliseconds(0), std::move(task));
}

TimerId BlockingMainLoop::every(std::chrono::milliseconds period, Task task) {
  if (period <= std::chrono::milliseconds(0)) period = std::chrono::milliseconds(1);
  return addTimer(period, period, std::move(task));
}

void BlockingMainLoop::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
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
      quit_ = false;
      return true;
    }
    Task task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else {
      const TimePoint t = now();
      auto best = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (best == timers_.end() || it->second.due < best->second.due) best = it;
      }
      if (best != timers_.end() && best->second.due <= t) {
        if (best->second.period.count() > 0) {
          task = best->second.task;
          best->second.due += best->second.period;
          if (best->second.due <= t) best->second.due = t + best->second.period;
        } else {
          task = std::move(best->second.task);
          timers_.erase(best);
        }
      } else {
        if (t >= deadline) return false;
        TimePoint until = deadline;
        if (best != timers_.end() && best->second.due < until) until = best->second.due;
        wake_.wait_until(lock, until);
        continue;
      }
    }
    // Tasks run without the lock: they post, add and cancel timers themselves.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace hb::app
