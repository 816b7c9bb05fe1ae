/*
 * Tests LocalServer, which keeps a local transcription server registered with a daemon service
 * while the server mode is local and a model is installed. A fake daemon records register and
 * unregister calls and reports a chosen status. The endpoint file, the model and the executable
 * live in a temporary folder, and the executable's modification time is the build fingerprint kept
 * in the state store. The refresh callback given to create both counts refreshes and feeds the
 * current conditions back into managePollTimer, which is how polling starts and stops in these
 * tests. Timers run on a fake loop that is advanced by hand.
 */
#include "app/core/shell/local_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_fakes.h"

#include "app/testing/fake_local_server.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;
namespace fs = std::filesystem;

// A local server over a fake registration, with the model, endpoint file,
// state file and executable in a temporary folder.
class LocalServerTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "models");
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.modelsFolder = dir_.file("models");
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(std::move(s));
    // The executable's content is irrelevant; only its modification time is read for the
    // fingerprint.
    exe_ = dir_.write("HushBeacon", "#!");
    // 1700000000 s plus 500 ms, which the fingerprint writes as 1700000000.5.
    setExecutableTime(1700000000, 500);
  }
  std::shared_ptr<LocalServer> make() {
    // The refresh callback resets the poll timer from the current conditions, so any refresh can
    // start or stop polling; the second callback counts openings of the server pane.
    server_ = LocalServer::create({*app_, loop_, alerts_, state_, exe_,
                                   [this] {
                                     ++refreshes_;
                                     server_->managePollTimer(server_->conditions());
                                   },
                                   [this] { ++paneOpened_; }});
    return server_;
  }
  void setExecutableTime(std::int64_t seconds, std::int64_t millis) {
    // Goes through the system clock because last_write_time takes a file_clock time.
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + milliseconds(millis));
    fs::last_write_time(exe_, std::chrono::file_clock::from_sys(sys));
  }
  void setMode(ServerMode mode) {
    app_->updateConfig([&](Config& c) { c.serverMode = mode; });
  }
  void addModel() { dir_.write("models/active.bin", "model"); }
  // The fingerprint as the in-memory store holds it; nullopt when none is stored.
  std::optional<std::string> stored() const { return state_.text(StateStore::kFingerprintKey); }

  TempDir dir_;
  testing::FakeDaemonService daemon_;
  testing::RecordingAlerts alerts_;
  StateStore state_{dir_.file("state/state.json")};
  std::unique_ptr<AppState> app_;
  std::string exe_;
  std::shared_ptr<LocalServer> server_;
  int refreshes_ = 0;
  int paneOpened_ = 0;
};

TEST_F(LocalServerTest, FingerprintIsTheShortestTextOfTheModificationTime) {
  make();
  // Seconds, a dot, and the milliseconds as a fraction with trailing zeros dropped: 500 ms gives
  // .5 and 250 ms gives .25.
  EXPECT_EQ(server_->currentExecutableFingerprint(), "1700000000.5");
  setExecutableTime(1700000123, 250);
  EXPECT_EQ(server_->currentExecutableFingerprint(), "1700000123.25");
  // A missing file has no fingerprint.
  EXPECT_EQ(fileFingerprint(dir_.file("missing")), std::nullopt);
}

TEST_F(LocalServerTest, ConditionsFollowModeModelStatusAndEndpointFile) {
  struct Case {
    const char* name;
    bool local, model, onboarded;
    ServiceStatus status;
    const char* endpoint;  // nullptr: no file
    bool starting, approval, stopped;
  };
  // Starting means enabled with no usable local= address in the endpoint file; approval is
  // reported only after onboarding; stopped covers not registered and not found; without a model,
  // or outside local mode, all three are false.
  const Case cases[] = {
      {"enabled, no endpoint file yet", true, true, true, ServiceStatus::enabled, nullptr, true, false, false},
      {"enabled, local= with no value", true, true, true, ServiceStatus::enabled, "local=\ndisplay=x:1\n", true, false,
       false},
      {"enabled and answering", true, true, true, ServiceStatus::enabled, "local=127.0.0.1:5\n", false, false, false},
      {"not registered", true, true, true, ServiceStatus::notRegistered, nullptr, false, false, true},
      {"not found", true, true, true, ServiceStatus::notFound, nullptr, false, false, true},
      {"approval after onboarding", true, true, true, ServiceStatus::requiresApproval, nullptr, false, true, false},
      {"approval before onboarding", true, true, false, ServiceStatus::requiresApproval, nullptr, false, false, false},
      {"no model", true, false, true, ServiceStatus::notRegistered, nullptr, false, false, false},
      {"remote mode", false, true, true, ServiceStatus::enabled, nullptr, false, false, false},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->updateConfig([&](Config& cfg) {
      cfg.serverMode = c.local ? ServerMode::local() : ServerMode::manualRemote("h", 1);
      cfg.onboardingComplete = c.onboarded;
    });
    fs::remove(dir_.file("models/active.bin"));
    if (c.model) addModel();
    fs::remove(dir_.file("endpoint"));
    if (c.endpoint) dir_.write("endpoint", c.endpoint);
    daemon_.current = c.status;
    const int readsBefore = daemon_.statusReads;
    const auto now = server_->conditions();
    EXPECT_EQ(daemon_.statusReads - readsBefore, 1);  // one reading serves all three
    EXPECT_EQ(now.starting, c.starting);
    EXPECT_EQ(now.needsApproval, c.approval);
    EXPECT_EQ(now.stopped, c.stopped);
  }
}

TEST_F(LocalServerTest, RebuiltExecutableIsRegisteredAgainOneSecondLaterAndTheSameBuildIsLeftAlone) {
  setMode(ServerMode::local());
  addModel();
  daemon_.current = ServiceStatus::enabled;
  // A fingerprint from an older build, so the executable counts as rebuilt.
  ASSERT_TRUE(state_.setText(StateStore::kFingerprintKey, "1600000000").ok());
  // Unregisters at once, registers again a second later, then stores the new fingerprint in memory
  // and on disk and refreshes once.
  make()->refreshIfBundleChanged();
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"unregister"});
  // 999 ms is not enough; the register call comes at exactly one second.
  loop_.advance(milliseconds(999));
  EXPECT_EQ(daemon_.calls.size(), 1u);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_EQ(stored(), "1700000000.5");
  EXPECT_EQ(StateStore(state_.path()).text(StateStore::kFingerprintKey), "1700000000.5");  // on disk too
  EXPECT_EQ(refreshes_, 1);

  // The next launch of the same build does nothing.
  daemon_.calls.clear();
  server_->refreshIfBundleChanged();
  loop_.advance(milliseconds(2000));
  EXPECT_TRUE(daemon_.calls.empty());

  // Nothing stored at all counts as changed; a failed unregister stops there.
  ASSERT_TRUE(state_.setText(StateStore::kFingerprintKey, std::nullopt).ok());
  daemon_.unregisterFailure = "busy";
  server_->refreshIfBundleChanged();
  loop_.advance(milliseconds(2000));
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"unregister"});
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(LocalServerTest, RegistrationFailureShowsTheAlertAndStoresNothing) {
  // Alerts are recorded as kind, title and message joined by '|'; a failing register stores no
  // fingerprint and schedules no refresh.
  daemon_.registerFailure = "systemctl --user enable: exit status 1";
  make()->registerDaemon();
  EXPECT_EQ(alerts_.shown,
            std::vector<std::string>{"warning|Couldn't start the server|systemctl --user enable: exit status 1"});
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(loop_.pendingTimers(), 0u);  // no refresh scheduled

  daemon_.registerFailure.reset();
  server_->registerDaemon();
  EXPECT_EQ(stored(), "1700000000.5");
  // After a successful register the refresh comes 300 ms later; the server isn't awaiting
  // approval, so the pane stays closed.
  loop_.advance(milliseconds(299));
  EXPECT_EQ(refreshes_, 0);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(paneOpened_, 0);
}

TEST_F(LocalServerTest, RegistrationAwaitingApprovalPollsAndOpensTheServerPane) {
  setMode(ServerMode::local());
  addModel();
  make()->registerDaemon();
  // The status turns to requiresApproval after registering, so the refresh at 300 ms opens the
  // pane and starts polling.
  daemon_.current = ServiceStatus::requiresApproval;
  loop_.advance(milliseconds(300));
  EXPECT_EQ(paneOpened_, 1);
  EXPECT_TRUE(server_->polling());
  // Polling refreshes once a second: the refresh at 300 ms plus three more in 3000 ms makes 4.
  loop_.advance(milliseconds(3000));
  EXPECT_EQ(refreshes_, 4);
  daemon_.current = ServiceStatus::enabled;  // approved, and the server answers
  dir_.write("endpoint", "local=127.0.0.1:9\n");
  // Once enabled, with an address in the endpoint file, the next poll finds no condition left and
  // stops its own timer, leaving no pending timers.
  loop_.advance(milliseconds(1000));
  EXPECT_FALSE(server_->polling());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(LocalServerTest, PollRunsWhileStartingAndStopsByItself) {
  setMode(ServerMode::local());
  addModel();
  daemon_.current = ServiceStatus::enabled;
  // Enabled with no endpoint file reads as starting, so managePollTimer starts polling.
  make()->managePollTimer(server_->conditions());
  ASSERT_TRUE(server_->polling());
  loop_.advance(milliseconds(2000));
  EXPECT_EQ(refreshes_, 2);
  // With an address in the endpoint file, the next poll, the third refresh, finds the server up
  // and stops; 5000 ms more bring no further refresh.
  dir_.write("endpoint", "local=127.0.0.1:50123\n");
  loop_.advance(milliseconds(1000));
  EXPECT_EQ(refreshes_, 3);
  EXPECT_FALSE(server_->polling());
  loop_.advance(milliseconds(5000));
  EXPECT_EQ(refreshes_, 3);
}

TEST_F(LocalServerTest, LeavingLocalUnregistersAndComingBackRegistersWhenTheModelIsThere) {
  setMode(ServerMode::local());
  addModel();
  daemon_.current = ServiceStatus::enabled;
  make();
  // Leaving local unregisters at once and refreshes 300 ms later.
  setMode(ServerMode::discoveredRemote("Studio", "studio.local", 50123));
  server_->handleServerModeChange(app_->config());
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"unregister"});
  loop_.advance(milliseconds(300));
  EXPECT_EQ(refreshes_, 1);

  // Between two remote modes nothing happens.
  setMode(ServerMode::manualRemote("h", 9));
  server_->handleServerModeChange(app_->config());
  EXPECT_EQ(daemon_.calls.size(), 1u);

  // Back in local with a model installed, register is called and the current fingerprint is
  // stored.
  setMode(ServerMode::local());
  server_->handleServerModeChange(app_->config());
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_EQ(stored(), "1700000000.5");
  // Local again: no second registration.
  server_->handleServerModeChange(app_->config());
  EXPECT_EQ(daemon_.calls.size(), 2u);
}

TEST_F(LocalServerTest, LaunchActionsByMode) {
  struct Case {
    const char* name;
    ServerMode mode;
    bool model;
    ServiceStatus status;
    std::vector<std::string> calls;
    int pane;
    bool downloads;
    int refreshesAfterDelay;
  };
  // Each row gives the mode, whether a model is installed, the daemon status, the daemon calls
  // expected at launch, pane openings, whether a model download starts, and the refreshes after
  // 300 ms. Without a model in local mode a running server is unregistered and a download starts;
  // in a remote mode a running or pending registration is unregistered.
  const std::vector<Case> cases = {
      {"unconfigured", ServerMode::unconfigured(), true, ServiceStatus::enabled, {}, 0, false, 0},
      {"local, stopped", ServerMode::local(), true, ServiceStatus::notRegistered, {"register"}, 0, false, 1},
      {"local, not found", ServerMode::local(), true, ServiceStatus::notFound, {"register"}, 0, false, 1},
      {"local, enabled, same build", ServerMode::local(), true, ServiceStatus::enabled, {}, 0, false, 0},
      {"local, awaiting approval", ServerMode::local(), true, ServiceStatus::requiresApproval, {}, 1, false, 0},
      {"local, no model, enabled", ServerMode::local(), false, ServiceStatus::enabled, {"unregister"}, 0, true, 0},
      {"local, no model, stopped", ServerMode::local(), false, ServiceStatus::notRegistered, {}, 0, true, 0},
      {"remote, enabled", ServerMode::manualRemote("h", 9), true, ServiceStatus::enabled, {"unregister"}, 0, false, 1},
      {"remote, approval",
       ServerMode::manualRemote("h", 9),
       true,
       ServiceStatus::requiresApproval,
       {"unregister"},
       0,
       false,
       1},
      {"remote, stopped",
       ServerMode::discoveredRemote("S", "s.local", 9),
       true,
       ServiceStatus::notRegistered,
       {},
       0,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir models;
    // A fresh model folder and a new state for each row, so each row starts from only its own mode
    // and model.
    AppState::Services s = services("", dir_.file("none"));
    s.modelsFolder = models.path().string();
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(std::move(s));
    if (c.model) models.write("active.bin", "model");
    setMode(c.mode);
    // The stored fingerprint matches the executable, so no row sees a rebuild.
    ASSERT_TRUE(state_.setText(StateStore::kFingerprintKey, "1700000000.5").ok());
    daemon_.current = c.status;
    daemon_.calls.clear();
    refreshes_ = paneOpened_ = 0;
    make()->performLaunchActions();
    EXPECT_EQ(daemon_.calls, c.calls);
    EXPECT_EQ(paneOpened_, c.pane);
    EXPECT_EQ(app_->modelDownloader().state().kase != ModelDownloader::State::Case::idle, c.downloads);
    loop_.advance(milliseconds(300));
    EXPECT_EQ(refreshes_, c.refreshesAfterDelay);
    // Drops the server and drains the background and main queues before the next row replaces the
    // state.
    server_.reset();
    background_.runAll();
    loop_.runPending();
  }
}

TEST_F(LocalServerTest, ModelReadyRegistersOnlyInLocalMode) {
  make();
  setMode(ServerMode::manualRemote("h", 9));
  // Outside local mode a ready model registers nothing and refreshes nothing.
  server_->onModelReady();
  EXPECT_TRUE(daemon_.calls.empty());
  EXPECT_EQ(refreshes_, 0);

  setMode(ServerMode::local());
  addModel();
  server_->onModelReady();
  EXPECT_EQ(daemon_.calls, std::vector<std::string>{"register"});
  server_->onModelReady();  // already enabled: only a refresh
  EXPECT_EQ(daemon_.calls.size(), 1u);
  // The loop is never advanced, so the one refresh comes from the second call itself, not from the
  // one scheduled after registering.
  EXPECT_EQ(refreshes_, 1);
}

// After a switch of models the registered server still runs the old one
// until it is restarted; a server already on the installed model is left be.
TEST_F(LocalServerTest, ModelReadyRestartsAServerThatServesAnotherModel) {
  make();
  setMode(ServerMode::local());
  addModel();
  // The name file beside the model names the installed model; the endpoint file's model= line
  // names the one the running server loaded.
  dir_.write("models/active.bin.name", "ggml-base.en.bin\n");
  daemon_.current = ServiceStatus::enabled;
  struct Case {
    const char* endpoint;  // nullptr: no file
    bool restarts;
  };
  // Only a model= line naming a different model restarts the server; the same name, no model= line
  // or no endpoint file leave it running.
  const Case cases[] = {
      {"local=127.0.0.1:5000\nmodel=ggml-large-v3-turbo.bin\n", true},
      {"local=127.0.0.1:5000\nmodel=ggml-base.en.bin\n", false},
      {"local=127.0.0.1:5000\n", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint != nullptr ? c.endpoint : "no endpoint file");
    fs::remove(dir_.file("endpoint"));
    if (c.endpoint != nullptr) dir_.write("endpoint", c.endpoint);
    daemon_.calls.clear();
    const int refreshesBefore = refreshes_;
    server_->onModelReady();
    // The restart's register comes after kReregisterDelay, so advancing by that much shows both
    // calls.
    loop_.advance(LocalServer::kReregisterDelay);
    const std::vector<std::string> restart{"unregister", "register"};
    EXPECT_EQ(daemon_.calls, c.restarts ? restart : std::vector<std::string>{});
    EXPECT_EQ(daemon_.current, ServiceStatus::enabled);
    // Without an endpoint file the server reads as starting, and polls too.
    EXPECT_GE(refreshes_, refreshesBefore + 1);
  }
}

TEST_F(LocalServerTest, HandlersDoNothingOnceTheOwnerIsGone) {
  make()->registerDaemon();
  // Once the last shared_ptr is dropped, the refresh that registerDaemon scheduled has no effect,
  // so refreshes_ stays 0.
  server_.reset();
  loop_.advance(milliseconds(1000));
  EXPECT_EQ(refreshes_, 0);
}

}  // namespace
}  // namespace hb::app
