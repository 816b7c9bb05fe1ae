// A MainLoop for command-line runs: the thread that calls runUntil() is the
// loop thread and blocks there, running posted tasks and due timers, until a
// deadline passes or quit() is called.
//
// post(), postAfter(), every(), cancel(), now() and quit() may be called from
// any thread. Posted tasks run in order, before timers that are due at the
// same moment; timers run in order of their due time (ties in order of
// creation). A repeating timer's next run is counted from its due time, so it
// does not drift; a run that is late is not repeated to catch up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/main_loop.h"
#include "base/timer_table.h"

namespace hb::app {

class BlockingMainLoop final : public MainLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void post(Task task) override;
  TimerId postAfter(std::chrono::milliseconds delay, Task task) override;
  TimerId every(std::chrono::milliseconds period, Task task) override;
  void cancel(TimerId id) override;
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  // Runs the loop on the calling thread until `deadline` or quit(). Returns
  // true when quit() ended it. Tasks and timers left over stay for the next run.
  bool runUntil(TimePoint deadline);
  bool runFor(std::chrono::milliseconds d) { return runUntil(now() + d); }
  // Ends the current (or the next) runUntil() after the task that is running.
  void quit();

 private:
  TimerId add(const std::function<TimerId(TimePoint now)>& make);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  TimerTable timers_{TimerTable::Lateness::skipMissed};
  bool quit_ = false;
};

}  // namespace hb::app
