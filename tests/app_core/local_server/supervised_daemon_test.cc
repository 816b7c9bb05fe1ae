/*
 * Tests drive a SupervisedDaemon against a fake process launcher and a fake main loop whose clock
 * moves only when the test advances it, so launches, exits, signals and restart delays can be
 * checked exactly. Each daemon is built from the loop, the launcher, a state store in a temp
 * directory, a recording log, an argv and a 5000 ms grace. Registering starts a child and persists
 * the registration. Unregistering sends term, sends kill once the grace runs out, and stops
 * restarts. Back-off delays are measured by stepping the loop in 100 ms ticks until the launcher
 * records a new child.
 */
#include "app/core/local_server/supervised_daemon.h"

#include <gtest/gtest.h>

#include "app/testing/fake_local_server.h"
#include "app/testing/recording_system_log.h"
#include "app/testing/temp_dir.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SupervisedDaemonTest : public ::testing::Test {
 protected:
  // The program path becomes argv[0], followed by serve --model m.bin. The 5000 ms value is the
  // grace that the unregister test checks between term and kill.
  std::shared_ptr<SupervisedDaemon> make(std::string program) {
    return SupervisedDaemon::create(
        {loop_, launcher_, state_, log_, {std::move(program), "serve", "--model", "m.bin"}, milliseconds(5000)});
  }
  // The default program is a real shell script in the temp directory, so status() can tell it
  // apart from a missing path, which reports notFound.
  std::shared_ptr<SupervisedDaemon> make() { return make(dir_.write("hushbeacon", "#!/bin/sh\n")); }
  // Advances until a new child starts; returns how long that took.
  milliseconds untilRestart() {
    const std::size_t before = launcher_.children.size();
    milliseconds waited{0};
    // The 120 s cap ends the loop if no restart comes. The returned wait then exceeds every
    // expected delay, so the comparison fails instead of hanging. With 100 ms steps, a 1000 ms
    // delay reads as exactly 1000.
    while (launcher_.children.size() == before && waited < seconds(120)) {
      loop_.advance(milliseconds(100));
      waited += milliseconds(100);
    }
    return waited;
  }

  testing::TempDir dir_;
  hb::testing::FakeMainLoop loop_;
  testing::FakeProcessLauncher launcher_;
  testing::RecordingSystemLog log_;
  // Declared after dir_ because members initialize in declaration order and the state file lives
  // inside the temp directory.
  StateStore state_{dir_.file("state.json")};
};

TEST_F(SupervisedDaemonTest, StatusFollowsTheRegistrationAndTheProgram) {
  auto d = make();
  EXPECT_EQ(d->status(), ServiceStatus::notRegistered);
  ASSERT_TRUE(d->registerService().ok());
  EXPECT_EQ(d->status(), ServiceStatus::enabled);
  ASSERT_EQ(launcher_.children.size(), 1u);
  EXPECT_EQ(launcher_.children[0]->argv[1], "serve");
  ASSERT_TRUE(d->unregisterService().ok());
  EXPECT_EQ(d->status(), ServiceStatus::notRegistered);

  auto missing = make(dir_.file("no-such-program"));
  EXPECT_EQ(missing->status(), ServiceStatus::notFound);
  auto refused = missing->registerService();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no-such-program"), std::string::npos);
}

TEST_F(SupervisedDaemonTest, RestartsBackOffFromOneSecondDoublingToThirtyAndResetAfterAMinuteUp) {
  auto d = make();
  ASSERT_TRUE(d->registerService().ok());
  std::vector<long long> delays;
  for (int i = 0; i < 7; ++i) {
    // Ends the newest child. Each restart appends a child, so the last index is always the one
    // running.
    launcher_.exit(launcher_.children.size() - 1);
    delays.push_back(untilRestart().count());
  }
  // Doubling from 1000 would give 32000 at the sixth exit; it is capped at 30000, and the cap
  // holds for later exits.
  EXPECT_EQ(delays, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  // A child that stayed up for a minute ends: back to one second.
  loop_.advance(seconds(60));
  launcher_.exit(launcher_.children.size() - 1);
  // After a minute up, the delay starts over at 1000 rather than continuing at the 30000 cap.
  EXPECT_EQ(untilRestart().count(), 1000);
  EXPECT_EQ(launcher_.running(), 1u);
}

TEST_F(SupervisedDaemonTest, UnregisterTerminatesThenKillsAfterTheGraceAndStopsRestarting) {
  auto d = make();
  ASSERT_TRUE(d->registerService().ok());
  ASSERT_TRUE(d->unregisterService().ok());
  auto& child = *launcher_.children[0];
  EXPECT_EQ(child.signals, std::vector<std::string>{"term"});
  loop_.advance(milliseconds(4999));
  EXPECT_EQ(child.signals.size(), 1u);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(child.signals, (std::vector<std::string>{"term", "kill"}));
  // Reports the first child's exit as caused by signal 9. After unregistering, this exit must not
  // be treated as a crash to restart.
  launcher_.exit(0, "signal 9");
  loop_.advance(seconds(60));
  EXPECT_EQ(launcher_.children.size(), 1u);  // no restart
  EXPECT_FALSE(d->childRunning());
}

TEST_F(SupervisedDaemonTest, ChildThatEndsOnTermIsNotKilledAndReRegisteringWaitsForIt) {
  auto d = make();
  ASSERT_TRUE(d->registerService().ok());
  ASSERT_TRUE(d->unregisterService().ok());
  ASSERT_TRUE(d->registerService().ok());  // while the first one is still ending
  EXPECT_EQ(launcher_.children.size(), 1u);
  launcher_.exit(0, "exit status 0");
  EXPECT_EQ(launcher_.children.size(), 2u);  // replaced at once, no back-off
  loop_.advance(seconds(10));
  EXPECT_EQ(launcher_.children[0]->signals, std::vector<std::string>{"term"});
}

TEST_F(SupervisedDaemonTest, RegistrationPersistsAcrossClientRunsAndShutdownKeepsIt) {
  {
    auto d = make();
    ASSERT_TRUE(d->registerService().ok());
    d->shutdown();
    // A second StateStore on the same path reads the registration that the first daemon persisted
    // before shutting down.
    const auto& signals = launcher_.children[0]->signals;  // the fake never ends by itself
    ASSERT_GE(signals.size(), 2u);
    EXPECT_EQ(signals[0], "term");
    EXPECT_EQ(signals[1], "kill");
    EXPECT_FALSE(d->childRunning());
  }
  StateStore later(state_.path());
  auto d =
      SupervisedDaemon::create({loop_, launcher_, later, log_, {dir_.file("hushbeacon"), "serve"}, milliseconds(5000)});
  EXPECT_EQ(d->status(), ServiceStatus::enabled);
  // status() reports enabled from the stored registration alone; no child is launched until
  // resume() is called.
  d->resume();
  EXPECT_EQ(launcher_.children.size(), 2u);
  EXPECT_TRUE(d->childRunning());
}

TEST_F(SupervisedDaemonTest, FailureToStartIsRetriedWithBackOff) {
  auto d = make();
  // With failStart set, the launch at registration fails, yet registerService still succeeds and a
  // retry is scheduled at the first back-off step.
  launcher_.failStart = true;
  ASSERT_TRUE(d->registerService().ok());
  EXPECT_FALSE(d->childRunning());
  launcher_.failStart = false;
  EXPECT_EQ(untilRestart().count(), 1000);
  EXPECT_TRUE(d->childRunning());
}

}  // namespace
}  // namespace hb::app
