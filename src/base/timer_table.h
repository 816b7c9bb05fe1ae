// TimerTable: the timers of a main loop, without the loop.
//
// Both main loops (the blocking one of command-line runs and the fake one of
// tests) keep their timers here and differ only in what time is and in how a
// repeating timer that fell behind goes on. The table takes no lock: its
// owner holds its own around every call.
#pragma once

#include <chrono>
#include <map>
#include <optional>

#include "base/main_loop.h"

namespace hb {

class TimerTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // What becomes of a repeating timer that is taken late: `catchUp` runs it
  // once for every period that passed (time that jumps, as in tests);
  // `skipMissed` runs it once and counts the next period from the time it
  // was taken (a loop that was busy does not repeat runs to catch up).
  enum class Lateness { catchUp, skipMissed };

  explicit TimerTable(Lateness lateness) : lateness_(lateness) {}

  // A timer that runs once at `due`.
  TimerId once(TimePoint due, Task task);
  // A timer that runs every `period` (1 ms at least), first one period after `now`.
  TimerId every(TimePoint now, std::chrono::milliseconds period, Task task);
  // Forgets a timer; nothing for one that ran or was cancelled.
  void cancel(TimerId id) { timers_.erase(id); }

  // The earliest due time, if any timer is left.
  std::optional<TimePoint> nextDue() const;
  struct Due {
    TimePoint at;  // when it was due
    Task task;
  };
  // Takes the earliest timer due at or before `t` (ties in order of
  // creation): a one-shot leaves the table, a repeating one is rescheduled.
  std::optional<Due> takeDue(TimePoint t);

  std::size_t size() const { return timers_.size(); }

 private:
  struct Timer {
    TimePoint due;
    std::chrono::milliseconds period{0};  // 0: one-shot
    Task task;
  };
  std::map<TimerId, Timer>::iterator earliest();

  Lateness lateness_;
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
};

}  // namespace hb
