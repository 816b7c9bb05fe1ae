// A MainLoop for tests: time stands still until the test calls advance().
//
// post() may be called from any thread (background work posting back); the
// queued tasks run only inside runPending() or advance(), on the test's thread.
// advance(d) moves time forward in steps, running every timer that falls due
// in order of its due time (ties in order of creation), then the posted tasks
// each step produces, so a chain of timers scheduled by timers runs exactly as
// it would in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/main_loop.h"
#include "base/timer_table.h"

namespace hb::testing {

class FakeMainLoop final : public MainLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void post(Task task) override;
  TimerId postAfter(std::chrono::milliseconds delay, Task task) override;
  TimerId every(std::chrono::milliseconds period, Task task) override;
  void cancel(TimerId id) override;
  TimePoint now() const override;

  // Runs posted tasks (and tasks they post) until none are left. Returns how many ran.
  size_t runPending();
  // Moves time forward by `d`, running due timers and posted tasks as it goes.
  void advance(std::chrono::milliseconds d);
  // Waits (really, up to `limit`) until some other thread posted a task, for
  // tests that hand work to a real background thread. Returns false on time-out.
  bool waitForPost(std::chrono::milliseconds limit = std::chrono::seconds(10));

  size_t pendingTimers() const;
  std::chrono::milliseconds elapsed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable posted_;
  std::deque<Task> queue_;
  // Time jumps here: a repeating timer runs once for every period passed.
  TimerTable timers_{TimerTable::Lateness::catchUp};
  TimePoint start_{std::chrono::hours(1000)};
  TimePoint now_{start_};
};

// An Executor that holds work until the test runs it on its own thread.
class ManualExecutor final : public Executor {
 public:
  void submit(Task task) override;
  // Runs queued work (and work it submits). Returns how many ran.
  size_t runAll();
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<Task> queue_;
};

}  // namespace hb::testing
