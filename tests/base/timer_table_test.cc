/*
 * Tests the timer table that the loops share. once() and every() add timers, and cancel() removes
 * them by id. takeDue(now) hands back one due timer at a time, earliest first, until none is due.
 * nextDue() reports the earliest time still pending. The Lateness policy chosen at construction
 * decides how a late repeating timer is rescheduled.
 */
#include "base/timer_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb {
namespace {

using std::chrono::milliseconds;
using TimePoint = TimerTable::TimePoint;

// A repeating 100 ms timer taken 350 ms late: the fake loop's table runs it
// for every period that passed, the blocking loop's once and then a period on.
TEST(TimerTable, LateRepeatingTimerCatchesUpOrSkipsByPolicy) {
  struct Case {
    TimerTable::Lateness lateness;
    int runs;
    milliseconds nextDue;
  };
  // With the timer due at 100, 200, 300 and 400 and taken at 450, catchUp runs all four and is
  // next due at 500. skipMissed runs once and reschedules one period after 450, at 550.
  for (const Case& c : {Case{TimerTable::Lateness::catchUp, 4, milliseconds(500)},
                        Case{TimerTable::Lateness::skipMissed, 1, milliseconds(550)}}) {
    SCOPED_TRACE(static_cast<int>(c.lateness));
    TimerTable table(c.lateness);
    const TimePoint t0{};
    int runs = 0;
    table.every(t0, milliseconds(100), [&runs] { ++runs; });
    const TimePoint late = t0 + milliseconds(450);
    while (auto due = table.takeDue(late)) due->task();
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(table.nextDue(), t0 + c.nextDue);
  }
}

TEST(TimerTable, EarliestFirstTiesInCreationOrderOneShotsLeaveCancelledNeverRun) {
  TimerTable table(TimerTable::Lateness::catchUp);
  const TimePoint t0{};
  std::vector<std::string> ran;
  table.once(t0 + milliseconds(20), [&ran] { ran.push_back("b"); });
  table.once(t0 + milliseconds(10), [&ran] { ran.push_back("a"); });
  table.once(t0 + milliseconds(20), [&ran] { ran.push_back("c"); });
  const TimerId dropped = table.once(t0 + milliseconds(5), [&ran] { ran.push_back("x"); });
  table.once(t0 + milliseconds(30), [&ran] { ran.push_back("later"); });
  // The cancelled timer would have been due first, at 5 ms. Once cancelled, it is neither reported
  // by nextDue nor run.
  table.cancel(dropped);
  EXPECT_EQ(table.nextDue(), t0 + milliseconds(10));
  while (auto due = table.takeDue(t0 + milliseconds(20))) due->task();
  // "a" at 10 ms comes first. "b" and "c" tie at 20 ms and run in the order they were added.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // Only the 30 ms timer remains, because finished one-shots leave the table.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.takeDue(t0 + milliseconds(29)).has_value());
}

}  // namespace
}  // namespace hb
