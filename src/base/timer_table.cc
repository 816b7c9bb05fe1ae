/*
 * Holds one-shot and repeating timers in a map keyed by ids that grow with creation. A loop asks
 * nextDue when to wake, then calls takeDue with the current time until it returns nothing.
 * One-shots leave the map when taken, while repeating timers stay with their due time moved on.
 */
#include "base/timer_table.h"

namespace hb {

TimerId TimerTable::once(TimePoint due, Task task) {
  const TimerId id = nextId_++;
  timers_[id] = Timer{due, std::chrono::milliseconds(0), std::move(task)};
  return id;
}

TimerId TimerTable::every(TimePoint now, std::chrono::milliseconds period, Task task) {
  // A period of zero or less becomes 1 ms, so each take moves a repeating timer at least 1 ms
  // later.
  if (period <= std::chrono::milliseconds(0)) period = std::chrono::milliseconds(1);
  const TimerId id = nextId_++;
  timers_[id] = Timer{now + period, period, std::move(task)};
  return id;
}

std::map<TimerId, TimerTable::Timer>::iterator TimerTable::earliest() {
  // Ids grow with creation, so the first of equal due times is the oldest.
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (best == timers_.end() || it->second.due < best->second.due) best = it;
  }
  return best;
}

std::optional<TimerTable::TimePoint> TimerTable::nextDue() const {
  std::optional<TimePoint> due;
  for (const auto& [id, timer] : timers_) {
    if (!due || timer.due < *due) due = timer.due;
  }
  return due;
}

std::optional<TimerTable::Due> TimerTable::takeDue(TimePoint t) {
  auto best = earliest();
  if (best == timers_.end() || best->second.due > t) return std::nullopt;
  Timer& timer = best->second;
  Due taken{timer.due, {}};
  if (timer.period.count() == 0) {
    taken.task = std::move(timer.task);
    timers_.erase(best);
    return taken;
  }
  taken.task = timer.task;
  timer.due += timer.period;
  // Example: with period 10 ms, due at 100 and taken at 135, catchUp leaves the timer due at 110,
  // which is still due, so the next calls return it again; skipMissed sets it to 145.
  if (lateness_ == Lateness::skipMissed && timer.due <= t) timer.due = t + timer.period;
  return taken;
}

}  // namespace hb
