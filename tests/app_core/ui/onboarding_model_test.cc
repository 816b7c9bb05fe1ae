/*
 * Tests OnboardingModel, the first-run wizard, whose steps run from welcome (0) through server
 * (1), permissions (2) and hotkeys (3) to finish (4). The wizard saves its step to the
 * configuration on every change. It gates Next per step: permissions, a non-blank hold hotkey, and
 * the readiness of the chosen server. It polls permission checks, server probes, daemon status and
 * the endpoint file's measured speed on loop timers, but only while shown and on the relevant
 * step. make rebuilds the app, permissions and wizard from the saved configuration. answerChecks
 * runs background work, then server probes, then the loop, and loop_.advance moves time.
 */
#include "app/core/ui/onboarding_model.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "client_fakes.h"

#include "app/core/ui/hotkey_display.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_microphones.h"
#include "app/testing/fake_permissions.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using R = DoneReadiness;
using Model = OnboardingModel;

// A wizard over fakes: configuration, endpoint file and models folder in a
// temporary folder, permission checks and daemon status set by the test.
class OnboardingTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // The models folder must exist before AppState reads it.
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "models"); }

  // The configuration file as the next start would read it.
  Config saved() const { return Config::load(dir_.file("config.json")); }
  // The edit starts from a default Config, so every field it does not set is saved with its
  // default.
  void store(const std::function<void(Config&)>& edit) {
    Config c;
    edit(c);
    ASSERT_TRUE(c.save(dir_.file("config.json")).ok());
  }
  std::shared_ptr<Model> make(bool show = true) {
    // A fresh start: the old wizard goes before what it refers to.
    model_.reset();
    // Permissions and the app are destroyed in this order after the wizard, and rebuilt below in
    // reverse.
    perms_.reset();
    app_.reset();
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.serviceBrowser = &browser_;
    s.hostFacts = &host_;
    s.modelsFolder = dir_.file("models");
    s.daemonService = &daemon_;
    s.microphones = mics_;
    app_ = std::make_unique<AppState>(std::move(s));
    // Permission checks run on the background executor and their answers come back on the loop.
    perms_ = std::make_unique<Permissions>(checks_, actions_, loop_, background_);
    // The finish callback records whether the file already says complete at the moment it runs;
    // the second callback counts requests to open settings.
    model_ = Model::create({*app_, loop_, probes_, *perms_, Paster::kShiftInsert,
                            [this] {
                              finishedSaved_ = saved().onboardingComplete;
                              ++finished_;
                            },
                            [this] { ++openedSettings_; }});
    // Each onChange call counts as one redraw, so tests can detect when nothing changed.
    model_->onChange = [this] { ++redraws_; };
    // make(false) never calls appear, for tests that only read the restored step or the texts.
    if (show) model_->appear();
    loop_.runPending();
    return model_;
  }
  void setMode(ServerMode mode) {
    // The wizard learns of mode changes through updateConfig.
    app_->updateConfig([&](Config& c) { c.serverMode = std::move(mode); });
  }
  // Runs the queued server checks and delivers their answers.
  void answerChecks() {
    // Background runs first so permission answers are posted, then probes run the server checks,
    // then the loop delivers both.
    background_.runAll();
    probes_.runAll();
    loop_.runPending();
  }
  void goTo(int step) {
    while (model_->step() > step) model_->back();
    // Each forward first opens every permission and lets a one-second poll see it, so the
    // permissions gate cannot stop the walk.
    while (model_->step() < step) {
      // Walk forward without gating: the test sets the step directly through back/forward only
      // where gates are open, so open them.
      checks_.setAll(true);
      (void)perms_->current();
      answerChecks();
      loop_.advance(1000ms);
      model_->forward();
    }
    loop_.runPending();
  }

  testing::TempDir dir_;
  // Kept apart from background_ so tests can count pending server probes alone.
  hb::testing::ManualExecutor probes_;  // the server checks, apart from the permission checks
  testing::FakeServiceBrowser browser_;
  testing::FakeHostFacts host_;
  testing::FakeDaemonService daemon_;
  testing::FakePermissionChecks checks_;
  testing::RecordingGrantActions actions_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<Permissions> perms_;
  std::shared_ptr<Model> model_;
  int redraws_ = 0;
  int finished_ = 0;
  bool finishedSaved_ = false;
  int openedSettings_ = 0;
  // Null unless a test sets it before make, in which case AppState gets that sound server.
  testing::FakeMicrophones* mics_ = nullptr;  // the sound server, where a test gives one
};

TEST_F(OnboardingTest, ResumesAtTheSavedStepClampedToTheWizard) {
  // Saved value paired with the expected step: 7 clamps to the last step, 4, and negative values,
  // down to INT64_MIN, clamp to 0.
  const std::vector<std::pair<std::int64_t, int>> cases{{7, 4}, {-1, 0}, {0, 0}, {3, 3}, {4, 4}, {INT64_MIN, 0}};
  for (const auto& [value, expected] : cases) {
    const std::int64_t stored = value;
    store([stored](Config& c) { c.onboardingStep = stored; });
    // Each case rebuilds the wizard from the stored step alone.
    EXPECT_EQ(make(false)->step(), expected) << "saved " << stored;
  }
}

// Steps are saved as they change, so closing mid-way resumes at step 3 without marking onboarding
// complete.
TEST_F(OnboardingTest, EveryStepChangeIsSavedAndCloseDoesNotFinish) {
  make();
  model_->forward();
  EXPECT_EQ(saved().onboardingStep, 1);
  model_->back();
  EXPECT_EQ(saved().onboardingStep, 0);
  goTo(3);
  EXPECT_EQ(saved().onboardingStep, 3);
  model_->disappear();
  model_.reset();
  EXPECT_FALSE(saved().onboardingComplete);
  EXPECT_EQ(make(false)->step(), 3);
}

TEST_F(OnboardingTest, MicrophoneRowNamesTheMicrophoneInUseAndFollowsThePlugs) {
  testing::FakeMicrophones sources;
  // The configuration below picks the headset by its id; the hint shows its description.
  sources.set({{"builtin", "Built-in Audio", true, false}, {"usb", "USB Headset", false, false}});
  mics_ = &sources;
  store([](Config& c) {
    c.onboardingStep = Model::kPermissions;
    c.microphone = "usb";
  });
  make();
  EXPECT_EQ(model_->permissionRows()[0].hint, "Capture your voice from USB Headset.");
  const int redraws = redraws_;
  sources.set({{"builtin", "Built-in Audio", true, false}});
  // The fake notifies synchronously, so the wizard redraws during set without the loop running.
  EXPECT_GT(redraws_, redraws) << "an unplugged microphone redraws the row";
  EXPECT_EQ(model_->permissionRows()[0].hint,
            "Capture your voice from the system default (Built-in Audio), since USB Headset is not connected.");
  app_->updateConfig([](Config& c) { c.microphone = ""; });
  EXPECT_EQ(model_->permissionRows()[0].hint, "Capture your voice from the system default (Built-in Audio).");
  model_.reset();  // the wizard stops listening before the sources go
  app_.reset();
}

// The welcome step has no Back; the server step uses the picker's own footer; the last step names
// its button Finish.
TEST_F(OnboardingTest, FooterPerStep) {
  make();
  EXPECT_FALSE(model_->showsBack());
  EXPECT_STREQ(model_->forwardTitle(), "Next");
  model_->forward();
  EXPECT_TRUE(model_->usesPickerFooter());
  goTo(4);
  EXPECT_FALSE(model_->usesPickerFooter());
  EXPECT_TRUE(model_->showsBack());
  EXPECT_STREQ(model_->forwardTitle(), "Finish");
}

TEST_F(OnboardingTest, PermissionsGateNextUntilAllFourHoldAndThePollSeesTheLastGrantWithinASecond) {
  store([](Config& c) { c.onboardingStep = Model::kPermissions; });
  make();
  // Every permission is granted except local network. One answered check plus a one-second poll
  // makes the wizard see that status.
  checks_.setAll(true);
  checks_.set(checks_.ln, false);
  (void)perms_->current();
  answerChecks();
  loop_.advance(1000ms);
  answerChecks();
  EXPECT_TRUE(model_->permissionStatus().microphone);
  EXPECT_FALSE(model_->canAdvance());
  model_->forward();
  // The permissions gate requires all four rows granted.
  EXPECT_EQ(model_->step(), Model::kPermissions) << "Next must do nothing while disabled";

  auto rows = model_->permissionRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "Microphone");
  EXPECT_EQ(rows[0].hint, "Capture your voice.");
  // The paste row names the key combination from the paster given to create.
  EXPECT_EQ(rows[2].hint, "Synthesize Shift+Insert to paste.");
  EXPECT_EQ(rows[3].label, "Local Network");
  // A missing permission shows an empty circle; a granted one shows a filled checkmark.
  EXPECT_EQ(rows[3].symbol, "circle");
  EXPECT_EQ(rows[1].symbol, "checkmark.circle.fill");

  checks_.set(checks_.ln, true);
  // The missing check is repeated at every poll; its answer comes from the worker.
  loop_.advance(1000ms);
  answerChecks();
  loop_.advance(1000ms);
  // One poll later the grant shows, so a grant is seen within about a second.
  EXPECT_TRUE(model_->canAdvance());
  EXPECT_EQ(model_->permissionRows()[3].symbol, "checkmark.circle.fill");
  const int redraws = redraws_;
  loop_.advance(3000ms);
  answerChecks();
  EXPECT_EQ(redraws_, redraws) << "an unchanged status must not redraw";

  model_->disappear();
  EXPECT_FALSE(model_->permissionPolling());
  // The permission step never started browsing for servers.
  EXPECT_EQ(app_->discoveredServers().startCount(), 0);
}

// Wi-Fi off on the first run: the local network reads offline, which holds
// back no step ("On this computer" needs no network) and offers no Grant.
TEST_F(OnboardingTest, AnOfflineLocalNetworkDoesNotHoldBackThePermissionsStep) {
  store([](Config& c) { c.onboardingStep = Model::kPermissions; });
  make();
  // In local mode an offline local network does not block the permissions step.
  setMode(ServerMode::local());
  checks_.setAll(true);
  checks_.setOffline(checks_.ln);
  (void)perms_->current();
  answerChecks();
  loop_.advance(1000ms);
  EXPECT_TRUE(model_->canAdvance());
  const auto rows = model_->permissionRows();
  ASSERT_EQ(rows.size(), 4u);
  // An offline row is neither granted nor missing: it has its own symbol and hint.
  EXPECT_FALSE(rows[3].granted);
  EXPECT_TRUE(rows[3].offline);
  EXPECT_EQ(rows[3].symbol, Model::kOfflineSymbol);
  EXPECT_EQ(rows[3].hint, Model::kOfflineHint);
  EXPECT_FALSE(rows[0].offline);
  model_->forward();
  EXPECT_EQ(model_->step(), Model::kHotkeys);

  // Another capability missing still holds it back.
  model_->back();
  checks_.set(checks_.mic, false, "no sound server answered");
  // A long advance makes sure later polls run after the step was re-entered.
  loop_.advance(60s);
  answerChecks();
  loop_.advance(1000ms);
  EXPECT_FALSE(model_->canAdvance());
}

// The hold hotkey must be non-blank to advance. Each edit is saved verbatim, including surrounding
// spaces.
TEST_F(OnboardingTest, HoldHotkeyGatesTheHotkeyStepAndEditsAreSavedAsGiven) {
  store([](Config& c) {
    c.onboardingStep = Model::kHotkeys;
    c.hotkey = "ctrl+alt+space";
    c.toggleHotkey = "ctrl+shift+f13";
  });
  make();
  EXPECT_EQ(model_->holdSpec(), "ctrl+alt+space");
  EXPECT_EQ(model_->toggleSpec(), "ctrl+shift+f13");
  const std::vector<std::pair<std::string, bool>> cases{
      {"", false}, {"   ", false}, {" \n\t", false}, {"ctrl+k", true}, {" alt+f1 ", true}};
  for (const auto& [hold, enabled] : cases) {
    model_->setHoldSpec(hold);
    // Whitespace-only specs count as empty; " alt+f1 " is accepted as typed.
    EXPECT_EQ(model_->canAdvance(), enabled) << "hold '" << hold << "'";
    EXPECT_EQ(saved().hotkey, hold);
  }
  // The toggle hotkey may be cleared and does not gate the step.
  model_->setToggleSpec("");
  EXPECT_EQ(saved().toggleHotkey, "");
}

TEST_F(OnboardingTest, ServerCommitMovesOnOnlyFromTheServerStep) {
  make();
  model_->forward();
  ASSERT_EQ(model_->step(), Model::kServer);
  // Finish later keeps the mode unconfigured but still moves from the server step to permissions.
  model_->serverModel()->commitFinishLater();
  loop_.runPending();
  EXPECT_EQ(model_->step(), Model::kPermissions);
  EXPECT_EQ(saved().onboardingStep, 2);
  EXPECT_EQ(saved().serverMode, ServerMode::unconfigured());

  model_->back();
  model_->back();
  ASSERT_EQ(model_->step(), Model::kWelcome);
  // A commit made away from the server step is consumed without moving the wizard.
  model_->serverModel()->commitFinishLater();
  loop_.runPending();
  EXPECT_EQ(model_->step(), Model::kWelcome);
  // That commit was seen: arriving on the server step later does not jump on.
  model_->forward();
  loop_.runPending();
  EXPECT_EQ(model_->step(), Model::kServer);
}

// With no server chosen, the finish step is deferred with no probe, yet can advance. Finish saves
// completion before calling onFinish.
TEST_F(OnboardingTest, UnconfiguredIsDeferredAfterTheFirstProbeAndFinishSavesBeforeOnFinish) {
  store([](Config& c) { c.onboardingStep = Model::kFinish; });
  make();
  EXPECT_EQ(model_->readiness(), R::deferred());
  EXPECT_FALSE(model_->probing());
  EXPECT_TRUE(model_->canAdvance());
  EXPECT_TRUE(model_->rtfPolling());
  model_->forward();
  // Forward on the last step finishes the wizard; the step itself stays at 4.
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(finishedSaved_) << "onFinish must run after the file says complete";
  EXPECT_EQ(saved().onboardingStep, 4);
}

// A discovered remote starts as checking. A failed probe names host:port. The next probe is queued
// 1.5 s after each answer, until one answers.
TEST_F(OnboardingTest, RemoteDownFailsNamingTheAddressAndReprobesOneAndAHalfSecondsAfterEachAnswer) {
  store([](Config& c) {
    c.onboardingStep = Model::kFinish;
    c.serverMode = ServerMode::discoveredRemote("Studio", "studio.local", 8001);
  });
  make();
  EXPECT_EQ(model_->readiness(), R::checking());
  EXPECT_FALSE(model_->canAdvance());
  answerChecks();
  EXPECT_EQ(model_->readiness(),
            R::failed("studio.local:8001 isn't responding. It may be offline or on a different network."));
  EXPECT_FALSE(model_->canAdvance());
  EXPECT_EQ(probes_.pending(), 0u);
  // Nothing is queued at 1499 ms; the probe appears at exactly 1500 ms.
  loop_.advance(1499ms);
  EXPECT_EQ(probes_.pending(), 0u) << "re-probed early";
  loop_.advance(1ms);
  EXPECT_EQ(probes_.pending(), 1u);
  // The server comes up: the next answer is ready and the loop ends.
  http_.route("GET", "http://studio.local:8001/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
  answerChecks();
  EXPECT_EQ(model_->readiness(), R::ready());
  EXPECT_TRUE(model_->canAdvance());
  EXPECT_FALSE(model_->probing());
  // Once ready, no further probes are queued.
  loop_.advance(10s);
  EXPECT_EQ(probes_.pending(), 0u);
}

// An empty scheme is probed over http; a given scheme is kept in the probe's base URL.
TEST_F(OnboardingTest, ManualServerIsProbedWithItsSchemeOrHttpWhenEmpty) {
  struct Case {
    std::string scheme;
    std::string base;
  };
  for (const Case& c : {Case{"", "http://box.lan:9000"}, Case{"https", "https://box.lan:9000"}}) {
    store([&](Config& cfg) {
      cfg.onboardingStep = Model::kFinish;
      cfg.serverMode = ServerMode::manualRemote("box.lan", 9000, c.scheme);
    });
    http_.route("GET", c.base + "/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
    make();
    answerChecks();
    EXPECT_EQ(model_->readiness(), R::ready()) << "scheme '" << c.scheme << "'";
    // The shown wizard is hidden before the next case rebuilds it.
    model_->disappear();
  }
  store([](Config& cfg) {
    cfg.onboardingStep = Model::kFinish;
    cfg.serverMode = ServerMode::manualRemote("down.lan", 9001, "http");
  });
  make();
  answerChecks();
  // A manual address gets the short failure text, without the network sentence given for
  // discovered servers.
  EXPECT_EQ(model_->readiness(), R::failed("down.lan:9001 isn't responding."));
}

// The local server goes through downloading, awaiting approval, connecting and ready, as the model
// file, daemon status and endpoint change, each seen by the 1.5 s poll.
TEST_F(OnboardingTest, LocalServerGoesFromDownloadingThroughApprovalToReadyWithoutUserAction) {
  store([](Config& c) {
    c.onboardingStep = Model::kFinish;
    c.serverMode = ServerMode::local();
  });
  make();
  EXPECT_EQ(model_->readiness(), R::downloading());
  EXPECT_EQ(model_->downloadProgress().text, "Starting download\u2026");
  // A failed download shows its message and the step stays downloading.
  app_->modelDownloader().start();
  // The started download fails here, and its message is shown with a Download failed: prefix while
  // readiness stays downloading.
  answerChecks();
  loop_.advance(1500ms);
  answerChecks();
  EXPECT_EQ(model_->readiness(), R::downloading());
  const auto failed = model_->downloadProgress();
  EXPECT_EQ(failed.kind, Model::DownloadProgress::Kind::error);
  EXPECT_EQ(failed.text, "Download failed: " + app_->modelDownloader().state().message);
  EXPECT_FALSE(app_->modelDownloader().state().message.empty());

  // Writing the model file ends the download phase; daemon approval comes next.
  dir_.write("models/active.bin", "model");
  daemon_.current = ServiceStatus::requiresApproval;
  loop_.advance(1500ms);
  EXPECT_EQ(model_->readiness(), R::awaitingApproval());
  ASSERT_TRUE(model_->offersOpenSettings());
  model_->openSettings();
  EXPECT_EQ(openedSettings_, 1);

  daemon_.current = ServiceStatus::enabled;
  loop_.advance(1500ms);
  EXPECT_EQ(model_->readiness(), R::connecting("Starting transcription server\u2026"));

  // An endpoint that does not answer yet keeps the step connecting; the added route turns the next
  // probe ready.
  dir_.write("endpoint", "local=127.0.0.1:5123\nrtf=0.8\n");
  loop_.advance(1500ms);
  answerChecks();
  EXPECT_EQ(model_->readiness(), R::connecting("Starting transcription server\u2026")) << "not answering yet";
  http_.route("GET", "http://127.0.0.1:5123/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
  loop_.advance(1500ms);
  answerChecks();
  EXPECT_EQ(model_->readiness(), R::ready());
  EXPECT_FALSE(model_->probing());

  // The speed poll has read the endpoint file: 1 / 0.8 = 1.25 shown with one decimal.
  ASSERT_TRUE(model_->slowNote());
  EXPECT_EQ(*model_->slowNote(),
            "Your machine takes about 1.2x the audio length to transcribe. You can switch to a faster server later "
            "in Preferences.");
  // At a speed of 2.0 the machine is fast enough, so the note goes away on the next one-second
  // speed poll.
  dir_.write("endpoint", "local=127.0.0.1:5123\nrtf=2.0\n");
  loop_.advance(1000ms);
  EXPECT_FALSE(model_->slowNote());
  std::filesystem::remove(dir_.file("endpoint"));
  loop_.advance(1000ms);
  // Without the endpoint file there is no measured speed.
  EXPECT_FALSE(model_->measuredRTF());
}

// Leaving the step cancels the probe and the speed poll, and a late answer is ignored. Returning
// always restarts from checking with a new probe.
TEST_F(OnboardingTest, LeavingTheStepCancelsTheProbeInFlightAndComingBackStartsFromChecking) {
  store([](Config& c) {
    c.onboardingStep = Model::kFinish;
    c.serverMode = ServerMode::manualRemote("box.lan", 9000, "http");
  });
  make();
  // Showing the finish step for a manual remote queues exactly one probe at once.
  ASSERT_EQ(probes_.pending(), 1u);
  model_->back();
  EXPECT_FALSE(model_->probing());
  EXPECT_FALSE(model_->rtfPolling());
  answerChecks();  // the answer of the left step arrives late
  EXPECT_EQ(model_->readiness(), R::checking()) << "a cancelled probe must not move the readiness";
  loop_.advance(10s);
  EXPECT_EQ(probes_.pending(), 0u) << "no probe after leaving";

  http_.route("GET", "http://box.lan:9000/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
  model_->forward();
  EXPECT_EQ(model_->readiness(), R::checking());
  EXPECT_TRUE(model_->probing());
  answerChecks();
  EXPECT_EQ(model_->readiness(), R::ready());
  // Going back and forth keeps nothing of the last answer: checking again.
  model_->back();
  model_->forward();
  EXPECT_EQ(model_->readiness(), R::checking());
  EXPECT_FALSE(model_->canAdvance());

  // Hiding the window stops the loop as well.
  model_->disappear();
  EXPECT_FALSE(model_->probing());
  EXPECT_FALSE(model_->rtfPolling());
}

// A discovered server gets a note when its published speed, times 1.25, is below this computer's
// measured speed. The note gives the remote time as 1/1.2 ≈ 0.8x.
TEST_F(OnboardingTest, DiscoveredServerNoteComparesWithThisComputersEstimate) {
  struct Case {
    std::string remoteRTF;  // "" for none
    std::string localRTF;   // in the endpoint file; "" for none
    bool note;
  };
  const std::vector<Case> cases{
      {"1.2", "1.6", true},   // 1.2 x 1.25 = 1.5 < 1.6
      {"1.2", "1.5", false},  // 1.5 is not below 1.5
      {"1.5", "9", false},    // not slow
      {"", "9", false},       // no speed published
      {"1.2", "", false},     // nothing known of this computer
  };
  for (const Case& c : cases) {
    store([](Config& cfg) { cfg.serverMode = ServerMode::discoveredRemote("Attic", "attic.local", 8000); });
    std::filesystem::remove(dir_.file("endpoint"));
    // The endpoint file is written only when the case has a local speed.
    if (!c.localRTF.empty()) dir_.write("endpoint", "local=127.0.0.1:1\nrtf=" + c.localRTF + "\n");
    make();
    std::vector<std::string> txt;
    if (!c.remoteRTF.empty()) txt.push_back("rtf=" + c.remoteRTF);
    // The resolved host carries the trailing dot that service discovery reports; the TXT record
    // holds the remote speed, if any.
    browser_.resolved(BrowsedService{"Attic", "attic.local.", 8000, testing::txtRecord(txt)});
    loop_.runPending();
    ASSERT_EQ(app_->discoveredServers().remotes().size(), 1u);
    auto note = model_->slowNote();
    EXPECT_EQ(note.has_value(), c.note) << c.remoteRTF << " vs " << c.localRTF;
    if (c.note && note) {
      EXPECT_EQ(*note,
                "Attic takes about 0.8x the audio length to transcribe. You can switch to this computer later in "
                "Preferences.");
    }
    model_->disappear();
  }
}

// The hint prefers a non-blank hold hotkey (hold), then the toggle hotkey (press), then a generic
// phrase, shown in display form.
TEST_F(OnboardingTest, InvocationHintPrefersTheHoldHotkey) {
  struct Case {
    std::string hold, toggle, hint;
  };
  const std::vector<Case> cases{
      {"ctrl+alt+space", "ctrl+f13", "hold Ctrl+Alt+Space"},
      {" \n", "ctrl+shift+f13", "press Ctrl+Shift+F13"},
      {"", "", "press your hotkey"},
  };
  // The hint depends only on the configuration, so the wizard need not appear.
  make(false);
  for (const Case& c : cases) {
    app_->updateConfig([&](Config& cfg) {
      cfg.hotkey = c.hold;
      cfg.toggleHotkey = c.toggle;
    });
    EXPECT_EQ(model_->invocationHint(), c.hint);
  }
  EXPECT_EQ(model_->tryItPrompt(), "Try it out! Click the box, then press your hotkey and speak.");
  EXPECT_NE(cases[0].hint, "hold ctrl+alt+space") << "the hint shows key symbols, not the stored text";
}

}  // namespace
}  // namespace hb::app
