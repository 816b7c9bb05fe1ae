// The shell's permission poll, the first window it opens and the warning
// icon while a capability is missing.
#include <gtest/gtest.h>

#include "app/core/shell/app_delegate.h"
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
  PermissionStatus offline = all;
  offline.localNetwork = false;
  offline.localNetworkOffline = true;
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
      // No network is up: nothing to grant, so no alert.
      {true, offline, manual, ServiceStatus::enabled, FirstWindow::none},
      {true, offline, ServerMode::unconfigured(), ServiceStatus::notRegistered, FirstWindow::serverPane},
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

  // Key events are refused (seen when the held answer is due again, within
  // the minute), then come back (seen at the next poll): the hotkeys are rebuilt.
  checks_.set(checks_.im, false);
  loop_.advance(seconds(60));
  ASSERT_FALSE(perms_.known().inputMonitoring);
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

// Wi-Fi off is no lost permission: no alert at start or when the network
// drops, and no warning icon, whatever the server mode.
TEST_F(AppDelegatePermissionsTest, AnOfflineLocalNetworkOpensNoAlertAndShowsNoWarning) {
  for (const ServerMode& mode : {ServerMode::manualRemote("10.0.0.5", 8080, "http"), ServerMode::local()}) {
    const std::string name = mode == ServerMode::local() ? "local" : "remote";
    opened_.clear();
    shown_.clear();
    configure(true, mode);
    checks_.setAll(true);
    checks_.setOffline(checks_.ln);
    daemon_.current = ServiceStatus::enabled;
    auto d = launch();
    d->showFirstWindow();
    answerChecks();
    EXPECT_TRUE(opened_.empty()) << name;
    EXPECT_NE(shown_.back(), "exclamationmark.triangle") << name;

    // Back online, then the network drops again.
    checks_.set(checks_.ln, true);
    loop_.advance(AppDelegate::kPermissionPollPeriod);
    answerChecks();
    checks_.setOffline(checks_.ln);
    for (int tick = 0; tick < 25; ++tick) {
      loop_.advance(AppDelegate::kPermissionPollPeriod);
      answerChecks();
    }
    EXPECT_TRUE(opened_.empty()) << name;
    EXPECT_NE(shown_.back(), "exclamationmark.triangle") << name;
    EXPECT_TRUE(perms_.known().offline(Permission::localNetwork)) << name;
  }
}

// The icon animates every 0.12 s; a capability check per frame opened two X
// connections each time. Frames and the 3 s poll between due checks read the
// last answers only.
TEST_F(AppDelegatePermissionsTest, AnimationFramesAndThePollBetweenDueChecksCheckNothing) {
  configure(true, ServerMode::manualRemote("10.0.0.5", 8080, "http"));
  auto d = launch();
  d->showFirstWindow();
  answerChecks();
  const auto checked = [this] {
    return checks_.imCalls + checks_.axCalls + checks_.micCalls + checks_.micSourceCalls + checks_.lnCalls;
  };
  const int before = checked();

  // Hold, then release: transcribing (its request never answers here).
  constexpr ModifierFlags kCtrlAlt = Modifier::kControl | Modifier::kOption;
  keys_.flags(kCtrlAlt);
  keys_.keyDown(Key::kSpace, kCtrlAlt);
  loop_.runPending();
  keys_.keyUp(Key::kSpace, kCtrlAlt);
  keys_.flags(0);
  loop_.runPending();
  ASSERT_EQ(app_->dictation()->state().kase, DictationState::Case::transcribing);
  ASSERT_TRUE(d->animating());
  shown_.clear();
  loop_.advance(milliseconds(2880));  // 24 frames, before the next poll
  EXPECT_EQ(shown_.size(), 24u);
  EXPECT_EQ(checked(), before) << "an animation frame ran a capability check";

  // Polls keep drawing frames; nothing that held is checked again within the minute.
  loop_.advance(seconds(45));
  worker_.runAll();
  EXPECT_EQ(checked(), before);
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
