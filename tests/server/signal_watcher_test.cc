// Real SIGTERM/SIGINT sent to this test process. The watcher is created
// before any other thread, as in the program.
#include "sys/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace hb::sys {
namespace {

TEST(SignalWatcher, FirstSignalStopsLaterOnesAreSwallowed) {
  std::stop_source stop;
  SignalWatcher watcher(stop);
  ASSERT_TRUE(watcher.ok());
  EXPECT_FALSE(stop.stop_requested());

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(watcher.waitReceived(1, std::chrono::seconds(10)));
  EXPECT_TRUE(stop.stop_requested());

  // A second and third signal during the shutdown neither end the process
  // nor do anything else.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(watcher.waitReceived(2, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(watcher.waitReceived(3, std::chrono::seconds(10)));
  EXPECT_EQ(watcher.received(), 3);
  EXPECT_TRUE(stop.stop_requested());
}

}  // namespace
}  // namespace hb::sys
