// The shell's permission poll, the first window it opens and the warning
// icon while a capability is missing.
#include <gtest/gtest.h>

#include "app/core/app_delegate.h"
#include "client_fakes.h"

#include "app/testing/fake_keys.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_permissions.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;
using FirstWindow = AppDelegate::FirstWindow;

class AppDelegatePermissionsTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(std::move(s));
    checks_.setAll(true);
  }
  void configure(bool onboarded, ServerMode mode) {
    app_->updateConfig([&](Config& c) {
      c.onboardingComplete = onboarded;
      c.serverMode = std::move(mode);
    });
    loop_.runPending();
  }
  std::shared_ptr<AppDelegate> launch() {
    AppDelegate::Env env{
        *app_, keys_, loop_, [this](const StatusLook& look, const std::string&) { shown_.push_back(look.symbol); }, {}};
    env.permissions = &perms_;
    env.showOnboarding = [this] { opened_.push_back("onboarding"); };
    env.showPermissionsAlert = [this] { opened_.push_back("alert"); };
    env.openServerPane = [this] { opened_.push_back("server"); };
    auto d = AppDelegate::create(std::move(env));
    d->launch();
    loop_.runPending();
    return d;
  }
  // Lets the slow checks that were started answer.
  void answerChecks() {
    worker_.runAll();
    loop_.runPending();
  }

  TempDir dir_;
  testing::FakeKeyEventSource keys_;
  testing::FakeDaemonService daemon_;
  testing::FakePermissionChecks checks_;
  testing::RecordingGrantActions actions_;
  hb::testing::ManualExecutor worker_;
  Permissions perms_{checks_, actions_, loop_, worker_};
  std::unique_ptr<AppState> app_;
  std::vector<std::string> shown_;
  std::vector<std::string> opened_;
};

TEST_F(AppDelegatePermissionsTest, FirstWindowByConfigurationPermissionsAndServer) {
  const PermissionStatus all{true, true, true, true};
  PermissionStatus noMic = all;
  noMic.microphone = false;
  const ServerMode manual = ServerMode::manualRemote("10.0.0.5", 8080, "http");
  struct Case {
    bool onboarded;
    PermissionStatus perms;
    ServerMode mode;
    ServiceStatus daemon;
    FirstWindow want;
  } cases[] = {
      {false, noMic, ServerMode::unconfigured(), ServiceStatus::notRegistered, FirstWindow::onboarding},
      {true, noMic, ServerMode::unconfigured(), ServiceStatus::notRegistered, FirstWindow::permissionsAlert},
      {true, all, ServerMode::unconfigured(), ServiceStatus::notRegistered, FirstWindow::serverPane},
      {true, all, ServerMode::local(), ServiceStatus::requiresApproval, FirstWindow::serverPane},
      {true, all, ServerMode::local(), ServiceStatus::enabled, FirstWindow::none},
      {true, all, manual, ServiceStatus::requiresApproval, FirstWindow::none},
  };
  auto d = AppDelegate::create({*app_, keys_, loop_, [](const StatusLook&, const std::string&) {}, {}});
  int i = 0;
  for (const auto& c : cases) {
    configure(c.onboarded, c.mode);
    daemon_.current = c.daemon;
    EXPECT_EQ(d->firstWindowFor(c.perms), c.want) << "case " << i;
    ++i;
  }
}

TEST_F(AppDelegatePermissionsTest, FirstWindowWaitsForTheChecksThenShowsTheAlertAndTheWarningIcon) {
  configure(true, ServerMode::manualRemote("10.0.0.5", 8080, "http"));
  checks_.set(checks_.mic, false, "no sound server answered");
  auto d = launch();
  d->showFirstWindow();
  loop_.runPending();
  // The slow checks have not answered: nothing is decided, no warning shown.
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(shown_.back(), "bubble.left");
  answerChecks();
  EXPECT_EQ(opened_, (std::vector<std::string>{"alert"}));
  EXPECT_EQ(shown_.back(), "exclamationmark.triangle");
}

TEST_F(AppDelegatePermissionsTest, FirstRunWindowOpensAtOnceAndNoWarningBeforeSetupIsDone) {
  configure(false, ServerMode::unconfigured());
  checks_.setAll(false);
  auto d = launch();
  d->showFirstWindow();
  EXPECT_EQ(opened_, (std::vector<std::string>{"onboarding"}));
  answerChecks();
  loop_.advance(AppDelegate::kPermissionPollPeriod);
  answerChecks();
  EXPECT_EQ(shown_.back(), "bubble.left");
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(AppDelegatePermissionsTest, PollOpensTheAlertOnceWhenACapabilityIsLostAndRebuildsHotkeysWhenKeysReturn) {
  configure(true, ServerMode::manualRemote("10.0.0.5", 8080, "http"));
  auto d = launch();
  d->showFirstWindow();
  answerChecks();
  ASSERT_TRUE(opened_.empty());
  ASSERT_TRUE(d->pollingPermissions());

  // The local network goes missing: seen when the granted answer is checked
  // again, and the alert opens once, not at every tick after.
  checks_.set(checks_.ln, false, "no interface joined the group");
  for (int tick = 0; tick < 25; ++tick) {
    loop_.advance(AppDelegate::kPermissionPollPeriod);
    answerChecks();
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{"alert"}));
  EXPECT_EQ(shown_.back(), "exclamationmark.triangle");

  // Key events are refused, then come back: the hotkeys are rebuilt.
  checks_.set(checks_.im, false);
  loop_.advance(AppDelegate::kPermissionPollPeriod);
  const std::size_t before = keys_.monitors().size();  // every monitor ever added
  checks_.set(checks_.im, true);
  loop_.advance(AppDelegate::kPermissionPollPeriod);
  EXPECT_GT(keys_.monitors().size(), before);

  checks_.set(checks_.ln, true);
  for (int tick = 0; tick < 3; ++tick) {
    loop_.advance(AppDelegate::kPermissionPollPeriod);
    answerChecks();
  }
  EXPECT_EQ(shown_.back(), "bubble.left");
}

TEST_F(AppDelegatePermissionsTest, PollOpensTheServerPaneWhenTheLocalServerNewlyNeedsApproval) {
  configure(true, ServerMode::local());
  auto d = launch();
  answerChecks();
  daemon_.current = ServiceStatus::requiresApproval;
  loop_.advance(AppDelegate::kPermissionPollPeriod);
  loop_.advance(AppDelegate::kPermissionPollPeriod);
  EXPECT_EQ(opened_, (std::vector<std::string>{"server"}));
}

TEST_F(AppDelegatePermissionsTest, DestroyingTheDelegateStopsThePoll) {
  configure(true, ServerMode::manualRemote("10.0.0.5", 8080, "http"));
  auto d = launch();
  d->showFirstWindow();
  d.reset();
  answerChecks();
  loop_.advance(seconds(30));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace hb::app
