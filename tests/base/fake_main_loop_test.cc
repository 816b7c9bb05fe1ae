/*
 * Tests a fake main loop that runs posted tasks and timers against a simulated clock. advance()
 * moves elapsed() forward and runs each task whose due time falls within the step, in due order.
 * every() returns a TimerId that cancel() accepts, even from inside the timer's own task. post()
 * may be called from another thread; waitForPost() blocks for it, and runPending() then runs it on
 * the calling thread.
 */
#include "testing/fake_main_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace hb::testing {
namespace {

using std::chrono::milliseconds;

TEST(FakeMainLoop, TimersRunInDueOrderAndRepeatUntilCancelled) {
  FakeMainLoop loop;
  std::vector<std::string> log;
  // Each task records elapsed() when it runs, so the log shows both the order and the simulated
  // time of every run.
  loop.postAfter(milliseconds(200), [&] { log.push_back("restore@" + std::to_string(loop.elapsed().count())); });
  TimerId tick = 0;
  int ticks = 0;
  tick = loop.every(milliseconds(120), [&] {
    log.push_back("tick@" + std::to_string(loop.elapsed().count()));
    // The third tick cancels its own timer, so ticks stop at 360 ms even though the 1000 ms
    // advance would reach 480, 600 and so on.
    if (++ticks == 3) loop.cancel(tick);
  });
  loop.post([&] { log.push_back("posted"); });
  loop.advance(milliseconds(1000));
  // Plain posts run before any timer, even one due at 120 ms. The one-shot at 200 ms falls between
  // the ticks at 120 and 240.
  EXPECT_EQ(log, (std::vector<std::string>{"posted", "tick@120", "restore@200", "tick@240", "tick@360"}));
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(FakeMainLoop, TimerScheduledByTimerRunsWithinSameAdvance) {
  FakeMainLoop loop;
  int fired = 0;
  // The inner timer is due 50 ms after the moment it was scheduled, at 100 ms. Advancing 99 stops
  // short of it, and the extra 1 ms reaches it.
  loop.postAfter(milliseconds(50), [&] { loop.postAfter(milliseconds(50), [&] { ++fired; }); });
  loop.advance(milliseconds(99));
  EXPECT_EQ(fired, 0);
  loop.advance(milliseconds(1));
  EXPECT_EQ(fired, 1);
}

TEST(FakeMainLoop, PostFromAnotherThreadRunsOnTestThread) {
  FakeMainLoop loop;
  std::thread::id ranOn;
  std::thread t([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
  // Blocks until the other thread's post arrives. The task does not run until runPending() is
  // called on this thread.
  ASSERT_TRUE(loop.waitForPost());
  t.join();
  loop.runPending();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace hb::testing
