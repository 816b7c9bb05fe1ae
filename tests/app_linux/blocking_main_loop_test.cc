// The command line's loop against the real clock, with short waits.
#include "app/linux/blocking_main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hb::app {
namespace {

using namespace std::chrono_literals;

// The 5 ms timer is cancelled before the run, so it never fires; both posts run before any timer,
// including p2, which p1 posts while it runs. runFor returns false when the deadline ends the run
// rather than quit.
TEST(BlockingMainLoop, RunsPostsThenTimersInDueOrderUntilTheDeadline) {
  BlockingMainLoop loop;
  std::vector<std::string> ran;
  loop.postAfter(30ms, [&] { ran.push_back("t30"); });
  loop.postAfter(10ms, [&] { ran.push_back("t10"); });
  TimerId dropped = loop.postAfter(5ms, [&] { ran.push_back("cancelled"); });
  loop.cancel(dropped);
  loop.post([&] {
    ran.push_back("p1");
    loop.post([&] { ran.push_back("p2"); });
  });
  const auto t0 = loop.now();
  EXPECT_FALSE(loop.runFor(60ms));
  // The run lasts the full 60 ms even though the last timer is due at 30 ms.
  EXPECT_GE(loop.now() - t0, 60ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"p1", "p2", "t10", "t30"}));
}

TEST(BlockingMainLoop, RepeatingTimerCancelsItselfAndQuitEndsTheRun) {
  BlockingMainLoop loop;
  int ticks = 0;
  TimerId id = 0;
  // id is assigned before the loop runs, so the callback's captured reference holds the real id
  // when it cancels on the third tick. The quit timer then ends the run, and the 2 s bound shows
  // it ended long before the 5 s deadline.
  id = loop.every(5ms, [&] {
    if (++ticks == 3) loop.cancel(id);
  });
  loop.postAfter(40ms, [&] { loop.quit(); });
  const auto t0 = loop.now();
  EXPECT_TRUE(loop.runFor(5s));
  EXPECT_LT(loop.now() - t0, 2s);
  EXPECT_EQ(ticks, 3);
}

TEST(BlockingMainLoop, PostFromAnotherThreadWakesTheLoop) {
  BlockingMainLoop loop;
  std::thread::id ranOn;
  // The post arrives while the main thread is blocked in runFor: it must wake the loop at once and
  // run the callback on the loop's own thread. The jthread joins when it goes out of scope.
  std::jthread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.post([&] {
      ranOn = std::this_thread::get_id();
      loop.quit();
    });
  });
  const auto t0 = loop.now();
  EXPECT_TRUE(loop.runFor(5s));
  EXPECT_LT(loop.now() - t0, 2s);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace hb::app
