/*
 * Checks two parts of the uninstall flow using fakes. LaunchAtLogin::set calls register or
 * unregister only when the login item's status differs from the request, and returns whether that
 * call succeeded. Uninstall::run asks for confirmation, stops reactions, unregisters the daemon
 * and the login item, removes the data trees and temporary files, and quits. It carries on past
 * every failure and then shows a second alert with a removal hint. The environment's callbacks
 * record each step into steps_ so the test can compare the order.
 */
#include "app/core/local_server/uninstall.h"

#include <gtest/gtest.h>

#include "app/core/settings/launch_at_login.h"
#include "app/testing/fake_local_server.h"

namespace hb::app {
namespace {

TEST(LaunchAtLoginTest, ChangesTheLoginItemOnlyWhenNeeded) {
  struct Case {
    const char* name;
    ServiceStatus before;
    bool on, fail;
    std::vector<std::string> calls;
    bool result;
  };
  // A notFound item is still registered when turning on. requiresApproval counts as not on when
  // turning off, so nothing is unregistered.
  const Case cases[] = {
      {"on from off", ServiceStatus::notRegistered, true, false, {"register"}, true},
      {"on while on", ServiceStatus::enabled, true, false, {}, true},
      {"on from not found", ServiceStatus::notFound, true, false, {"register"}, true},
      {"on, refused", ServiceStatus::notRegistered, true, true, {"register"}, false},
      {"off while on", ServiceStatus::enabled, false, false, {"unregister"}, true},
      {"off while off", ServiceStatus::notRegistered, false, false, {}, true},
      {"off awaiting approval", ServiceStatus::requiresApproval, false, false, {}, true},
      {"off, refused", ServiceStatus::enabled, false, true, {"unregister"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLoginItem item;
    item.current = c.before;
    item.fail = c.fail;
    EXPECT_EQ(LaunchAtLogin::set(item, c.on), c.result);
    EXPECT_EQ(item.calls, c.calls);
  }
  // After a successful register the fake's status is on, so the second set finds nothing to change
  // and makes no call.
  testing::FakeLoginItem twice;
  EXPECT_TRUE(LaunchAtLogin::set(twice, true));
  EXPECT_TRUE(LaunchAtLogin::set(twice, true));
  EXPECT_EQ(twice.calls, std::vector<std::string>{"register"});
}

class UninstallTest : public ::testing::Test {
 protected:
  // Fields are passed in order: the alert, daemon and login fakes, the data trees, the temporary
  // files, the executable path, whether it came from a package, then the callbacks for stopping
  // reactions, quitting, removing a tree and removing a file.
  UninstallEnv env() {
    return UninstallEnv{alerts_,
                        daemon_,
                        login_,
                        {"/s/state", "/s/models", "/s/config"},
                        {"/tmp/hushbeacon.endpoint", "/tmp/hushbeacon.log"},
                        "/usr/bin/HushBeacon",
                        true,
                        [this] { steps_.push_back("stop reactions"); },
                        [this] { steps_.push_back("quit"); },
                        [this](const std::string& p) {
                          // The server and the login item went first.
                          EXPECT_EQ(daemon_.calls.size() + login_.calls.size(), 2u);
                          // Each removal returns an error when failRemovals_ is set, so tests can
                          // check that one failed removal does not stop the next.
                          steps_.push_back("tree " + p);
                          return failRemovals_ ? Status(Error("denied")) : Ok();
                        },
                        [this](const std::string& p) {
                          steps_.push_back("file " + p);
                          return failRemovals_ ? Status(Error("denied")) : Ok();
                        }};
  }

  testing::RecordingAlerts alerts_;
  testing::FakeDaemonService daemon_;
  testing::FakeLoginItem login_;
  std::vector<std::string> steps_;
  bool failRemovals_ = false;
};

TEST_F(UninstallTest, CancelChangesNothing) {
  // A false answer picks Cancel in the confirmation alert, so run returns false before any step
  // runs.
  alerts_.answer = false;
  daemon_.current = ServiceStatus::enabled;
  login_.current = ServiceStatus::enabled;
  auto e = env();
  EXPECT_FALSE(Uninstall::run(e));
  ASSERT_EQ(alerts_.shown.size(), 1u);
  // The fake records an alert as its kind, title, informative text and button labels, joined by
  // bars.
  EXPECT_EQ(alerts_.shown[0],
            std::string("confirm|Uninstall HushBeacon?|") + Uninstall::kInformative + "|Uninstall|Cancel");
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(daemon_.calls.empty());
  EXPECT_TRUE(login_.calls.empty());
}

TEST_F(UninstallTest, EveryStepRunsInOrderEvenWhenStepsFail) {
  daemon_.current = ServiceStatus::enabled;
  daemon_.unregisterFailure = "manager gone";
  login_.current = ServiceStatus::enabled;
  login_.fail = true;
  failRemovals_ = true;
  // Record where the daemon and login item calls fall among the other steps.
  alerts_.onConfirm = [this] { steps_.push_back("confirmed"); };
  auto e = env();
  // Replaces the default callback to check that reactions stop before the daemon is unregistered.
  e.stopReactions = [this] {
    steps_.push_back("stop reactions");
    EXPECT_TRUE(daemon_.calls.empty());
  };
  // run still returns true after confirmation, even though the daemon, the login item and every
  // removal failed.
  EXPECT_TRUE(Uninstall::run(e));
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"unregister"});
  EXPECT_EQ(login_.calls, std::vector<std::string>{"unregister"});
  EXPECT_EQ(steps_, (std::vector<std::string>{"confirmed", "stop reactions", "tree /s/state", "tree /s/models",
                                              "tree /s/config", "file /tmp/hushbeacon.endpoint",
                                              "file /tmp/hushbeacon.log", "quit"}));
  ASSERT_EQ(alerts_.shown.size(), 2u);
  // The second alert holds the removal hint. For a packaged copy, the hint names the package
  // removal command.
  EXPECT_NE(alerts_.shown[1].find("sudo apt remove hushbeacon"), std::string::npos);
}

TEST_F(UninstallTest, HintNamesTheFolderOfACopyNotFromAPackage) {
  auto e = env();
  e.fromPackage = false;
  e.executablePath = "/home/me/src/build/src/app/HushBeacon";
  const std::string hint = Uninstall::removalHint(e);
  // For a copy outside a package, the hint ends with the executable's folder, indented four spaces
  // on its own line, and never mentions the package manager.
  EXPECT_TRUE(hint.ends_with("\n    /home/me/src/build/src/app")) << hint;
  EXPECT_EQ(hint.find("apt"), std::string::npos);
}

}  // namespace
}  // namespace hb::app
