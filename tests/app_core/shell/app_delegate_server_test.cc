// The delegate's side of the local server: the status icon and timers while
// the server starts, the launch actions at launch and on mode changes, the
// model's arrival, and the uninstall.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/shell/app_delegate.h"
#include "client_fakes.h"

#include "app/testing/fake_downloader.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/temp_dir.h"
#include "app/testing/tiny_model.h"

namespace hb::app {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

// Each test runs the delegate in local server mode with onboarding done, wired to a fake daemon, a
// fake downloader and a real models folder inside the temp dir. Whether models/active.bin exists
// decides whether launch downloads the model or registers the server.
class AppDelegateServerTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    // The models folder is created before AppState is built, so it exists when services reference
    // it.
    std::filesystem::create_directories(dir_.path() / "models");
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.modelsFolder = dir_.file("models");
    s.daemonService = &daemon_;
    s.downloader = &transfer_;
    s.modelURL = "https://models.test/model.bin";
    app_ = std::make_unique<AppState>(std::move(s));
    // The config is set to local before any delegate exists, so the delegate's launch sees local
    // mode from the start.
    app_->updateConfig([](Config& c) {
      c.serverMode = ServerMode::local();
      c.onboardingComplete = true;
    });
  }
  std::shared_ptr<AppDelegate> launch() {
    AppDelegate::Env env{
        *app_, keys_, loop_, [this](const StatusLook& look, const std::string&) { shown_.push_back(look.symbol); }, {}};
    env.alerts = &alerts_;
    env.state = &state_;
    // A file is written here so that an executable path exists on disk for the launch actions.
    env.executablePath = dir_.write("HushBeacon", "#!");
    env.loginItem = &login_;
    // Uninstall removes these folders. Listing the models folder lets the confirmed uninstall be
    // checked by that folder disappearing.
    env.uninstallFolders = {dir_.file("models")};
    env.quit = [this] { ++quits_; };
    auto d = AppDelegate::create(std::move(env));
    d->launch();
    loop_.runPending();
    return d;
  }

  TempDir dir_;
  testing::FakeKeyEventSource keys_;
  testing::FakeDownloader transfer_;
  testing::FakeDaemonService daemon_;
  testing::FakeLoginItem login_;
  testing::RecordingAlerts alerts_;
  StateStore state_{""};
  std::unique_ptr<AppState> app_;
  std::vector<std::string> shown_;
  int quits_ = 0;
};

TEST_F(AppDelegateServerTest, StartingServerAnimatesAndPollsUntilTheEndpointFileAppears) {
  // With the model present, launch registers the daemon instead of starting a download.
  dir_.write("models/active.bin", "model");
  auto d = launch();
  // The launch actions registered the server; it has not answered yet.
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"register"});
  loop_.advance(milliseconds(300));  // the refresh after registering
  EXPECT_TRUE(d->localServer().polling());
  EXPECT_TRUE(d->animating());
  shown_.clear();
  loop_.advance(milliseconds(720));  // six animation ticks, then a poll tick at 1.0 s after the refresh
  ASSERT_GE(shown_.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(shown_.begin(), shown_.begin() + 6),
            (std::vector<std::string>{"ellipsis.circle", "ellipsis.circle", "ellipsis.circle.fill",
                                      "ellipsis.circle.fill", "ellipsis.circle.fill", "ellipsis.circle"}));

  // The endpoint file now holds a local address. The next poll tick, within the following 1000 ms,
  // sees it, stops both the polling and the animation and leaves no timer pending.
  dir_.write("endpoint", "local=127.0.0.1:50123\n");
  loop_.advance(milliseconds(1000));
  EXPECT_FALSE(d->localServer().polling());
  EXPECT_FALSE(d->animating());
  EXPECT_EQ(shown_.back(), "bubble.left");
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

// No model file is written, so launch starts a download, shows the download symbol and makes no
// daemon call.
TEST_F(AppDelegateServerTest, IconFollowsModelAndServerConditionsBeforeDictation) {
  auto d = launch();  // local without the model: the download starts, the daemon is left alone
  EXPECT_EQ(shown_.back(), "arrow.down.circle");
  EXPECT_TRUE(daemon_.calls.empty());
  EXPECT_NE(app_->modelDownloader().state().kase, ModelDownloader::State::Case::idle);

  dir_.write("models/active.bin", "model");
  // Once the model exists, a daemon reported as notFound shows "exclamationmark.bubble" after an
  // explicit refresh.
  daemon_.current = ServiceStatus::notFound;
  d->refreshStatus();
  EXPECT_EQ(shown_.back(), "exclamationmark.bubble");

  // Leaving local mode shows the dictation state again.
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::manualRemote("h", 9); });
  loop_.runPending();
  EXPECT_EQ(shown_.back(), "bubble.left");
}

// The endpoint already exists, so launch only registers. Leaving local mode unregisters, and
// returning to it registers again, with each change applied after runPending.
TEST_F(AppDelegateServerTest, ModeChangesGoThroughTheLaunchActions) {
  dir_.write("models/active.bin", "model");
  dir_.write("endpoint", "local=127.0.0.1:50123\n");
  auto d = launch();
  ASSERT_EQ(daemon_.calls, std::vector<std::string>{"register"});
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::discoveredRemote("S", "s.local", 9); });
  loop_.runPending();
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"register", "unregister"}));
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  loop_.runPending();
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"register", "unregister", "register"}));
}

// A cancelled confirmation must leave polling, animation, the daemon and the model untouched. A
// confirmed one unregisters, deletes the models folder and calls quit exactly once.
TEST_F(AppDelegateServerTest, UninstallCancelledLeavesTimersAndSubscriptionsConfirmedStopsThemAndQuits) {
  dir_.write("models/active.bin", "model");
  auto d = launch();
  loop_.advance(milliseconds(300));
  ASSERT_TRUE(d->localServer().polling());
  alerts_.answer = false;
  d->uninstall();
  EXPECT_TRUE(d->localServer().polling());
  EXPECT_TRUE(d->animating());
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"register"});
  EXPECT_TRUE(std::filesystem::exists(dir_.file("models/active.bin")));
  EXPECT_EQ(quits_, 0);

  alerts_.answer = true;
  d->uninstall();
  EXPECT_FALSE(d->localServer().polling());
  EXPECT_FALSE(d->animating());
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"register", "unregister"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("models")));
  EXPECT_EQ(quits_, 1);
  // Removing the models and the configuration triggers nothing any more.
  const size_t drawn = shown_.size();
  // After the confirmed uninstall, a mode change and two seconds of timers draw nothing and make
  // no further daemon call.
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::manualRemote("h", 9); });
  loop_.advance(milliseconds(2000));
  EXPECT_EQ(shown_.size(), drawn);
  EXPECT_EQ(daemon_.calls.size(), 2u);
}

TEST_F(AppDelegateServerTest, FinishedDownloadRegistersTheServer) {
  // The fake downloader serves a small generated model, so the download can finish without any
  // network access.
  transfer_.serve({.content = testing::tinyWhisperModel(1000)});
  auto d = launch();  // local mode without the model: the download starts
  EXPECT_TRUE(daemon_.calls.empty());
  EXPECT_EQ(shown_.back(), "arrow.down.circle");
  // The download's completion passes work between the background executor and the main loop, so
  // both are drained until neither reports any work left.
  while (background_.runAll() + loop_.runPending() > 0) {
  }
  ASSERT_EQ(app_->modelDownloader().state(), ModelDownloader::State::ready());
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"register"});
  // The 300 ms refresh after registering shows the first starting frame, since the endpoint file
  // never appears.
  loop_.advance(milliseconds(300));
  EXPECT_EQ(shown_.back(), "ellipsis.circle");  // registered, not answering yet
}

}  // namespace
}  // namespace hb::app
