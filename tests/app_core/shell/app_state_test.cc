/*
 * Tests AppState, which holds the configuration, the dictation history and a dictation controller
 * made on demand, all driven through the fakes from ClientFakes. A test builds the state with
 * make(), changes the configuration through updateConfig, and checks what observers saw, what
 * reached the config and history files, and whether the dictation cache survived. dictateOnce runs
 * one whole dictation against routed HTTP answers, so the history and the cache have something in
 * them. The discovery tests give the state a fake service browser and fake host facts, then check
 * the server list and hardware profile built from them, or built without them.
 */
#include "app/core/shell/app_state.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

class AppStateTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  std::unique_ptr<AppState> make() {
    AppState::Services services{
        loop_,  background_, http_,   log_,        clock_,
        audio_, resamplers_, paster_, configPath_, dir_.write("endpoint", "local=127.0.0.1:50123\n")};
    services.historyPath = historyPath_;
    // A fixed wall clock, so the time of the one history entry can be checked exactly.
    services.wallClockMs = [] { return std::int64_t{1'800'000'000'000}; };
    return std::make_unique<AppState>(std::move(services));
  }
  // Fills the dictation controller's cache through one real dictation.
  void dictateOnce(AppState& app) {
    // Routes for the root and for /inference on the port in the endpoint file; the POST answers
    // with the text "hi" that the history test reads back.
    http_.route("GET", "http://127.0.0.1:50123/", 200, "whisper.cpp /inference");
    http_.route("POST", "http://127.0.0.1:50123/inference", 200, R"({"text": "hi"})");
    auto& d = app.dictation();
    d->beginRecord();
    // Two blocks of 4800 samples at a constant nonzero level, 9600 samples in all.
    audio_.deliver(std::vector<float>(2 * 4800, 0.1f));
    d->endRecord();
    // Transcription runs on the background queue and its result comes back through the main loop,
    // so both must be drained before the cache is checked.
    background_.runAll();
    loop_.runPending();
    ASSERT_TRUE(d->cached().has_value());
  }

  TempDir dir_;
  // Nested paths whose folders don't exist yet, so a save has to create them; the history test
  // sees this through filesystem::exists.
  std::string configPath_ = dir_.file("HushBeacon/config.json");
  std::string historyPath_ = dir_.file("state/HushBeacon/history.jsonl");
};

TEST_F(AppStateTest, FinishedDictationsLandInTheHistoryUnderTheRetentionSetting) {
  auto app = make();
  int told = 0;
  app->history().observe([&told] { ++told; });
  // Dictation needs a server mode; local uses the address in the endpoint file.
  app->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  dictateOnce(*app);
  ASSERT_EQ(app->history().entries().size(), 1u);
  EXPECT_EQ(app->history().newestText()->record.text, "hi");
  EXPECT_EQ(app->history().entries()[0].record.timeMs, 1'800'000'000'000);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(std::filesystem::exists(historyPath_));

  // Retention none empties the history, deletes its file and tells observers once more, taking
  // told from 1 to 2; a later dictation writes no file.
  app->updateConfig([](Config& c) { c.historyRetention = HistoryRetention::none; });
  EXPECT_FALSE(std::filesystem::exists(historyPath_)) << "turning the history off deletes it";
  EXPECT_TRUE(app->history().entries().empty());
  EXPECT_EQ(told, 2);
  dictateOnce(*app);
  EXPECT_FALSE(std::filesystem::exists(historyPath_));
}

TEST_F(AppStateTest, LoadsTheFileOrTheDefaultsAndWritesNothing) {
  auto app = make();
  // With no file at configPath_ the defaults come back and nothing is written; with no server mode
  // yet there is no dictation controller.
  EXPECT_EQ(app->config(), Config{});
  EXPECT_FALSE(std::filesystem::exists(configPath_));
  EXPECT_FALSE(app->hasDictation());

  Config saved;
  saved.serverMode = ServerMode::manualRemote("10.0.0.2", 9000);
  saved.onboardingComplete = true;
  ASSERT_TRUE(saved.save(configPath_).ok());
  // A second state on the same path loads exactly the value that Config::save wrote.
  EXPECT_EQ(make()->config(), saved);
}

TEST_F(AppStateTest, UpdateTellsObserversFirstThenSaves) {
  auto app = make();
  std::vector<std::string> told;
  // The observer sees the next value while config() still returns the old one, which is how "(was
  // ctrl+alt+space)" proves that observers run first.
  auto id = app->observeConfig(
      [&](const Config& next) { told.push_back(next.hotkey + " (was " + app->config().hotkey + ")"); });
  app->updateConfig([](Config& c) { c.hotkey = "f6"; });
  EXPECT_THAT(told, ElementsAre("f6 (was ctrl+alt+space)"));
  // The file is written after the observers ran; reading it back shows f6.
  EXPECT_EQ(Config::load(configPath_).hotkey, "f6");
  // Once removed, the observer hears nothing of the f7 change, so told keeps one entry.
  app->removeConfigObserver(id);
  app->updateConfig([](Config& c) { c.hotkey = "f7"; });
  EXPECT_EQ(told.size(), 1u);
}

// The outer change assigned its value after the observers ran, so a change
// an observer made from there was overwritten and lost.
TEST_F(AppStateTest, AChangeMadeWhileObserversAreToldIsAppliedAfterTheCurrentOne) {
  auto app = make();
  std::vector<std::string> told;
  app->observeConfig([&](const Config& next) {
    told.push_back(describe(next.serverMode) + " " + next.hotkey + " (was " + describe(app->config().serverMode) + ")");
    if (next.serverMode == ServerMode::local() && next.hotkey != "f13") {
      // A change made from inside an observer is queued: config() there still shows the default
      // hotkey, and the queued change runs after the outer one, telling observers a second time
      // with local already current.
      app->updateConfig([](Config& c) { c.hotkey = "f13"; });
      EXPECT_EQ(app->config().hotkey, "ctrl+alt+space") << "applied only after the current change";
    }
  });
  app->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  EXPECT_EQ(app->config().serverMode, ServerMode::local());
  EXPECT_EQ(app->config().hotkey, "f13");
  EXPECT_THAT(told, ElementsAre("local ctrl+alt+space (was unconfigured)", "local f13 (was local)"));
  EXPECT_EQ(Config::load(configPath_).hotkey, "f13");
  EXPECT_EQ(Config::load(configPath_).serverMode, ServerMode::local());

  // A whole value set from an observer also waits for the change under way.
  Config whole = app->config();
  whole.language = "sv";
  // setConfig from an observer is queued the same way; the observer compares against the whole
  // value, so it stops asking once language sv has landed.
  const auto id = app->observeConfig([&](const Config& next) {
    if (!(next == whole)) app->setConfig(whole);
  });
  app->updateConfig([](Config& c) { c.launchAtLogin = true; });
  app->removeConfigObserver(id);
  // The queued whole value replaces all of the outer change, launchAtLogin included, so the result
  // equals whole exactly.
  EXPECT_EQ(app->config(), whole);
}

TEST_F(AppStateTest, OnlyAServerModeChangeDropsTheDictationCache) {
  auto app = make();
  app->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  dictateOnce(*app);

  // A hotkey change leaves the server mode as it was, so the cache stays.
  app->updateConfig([](Config& c) { c.hotkey = "f6"; });
  EXPECT_TRUE(app->dictation()->cached().has_value()) << "a hotkey change keeps the cache";

  app->updateConfig([](Config& c) { c.serverMode = ServerMode::manualRemote("h", 9000, "http"); });
  EXPECT_FALSE(app->dictation()->cached().has_value()) << "local -> manualRemote drops it";

  app->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  dictateOnce(*app);
  // Setting local while already local is no change of mode, so the cache stays.
  app->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  EXPECT_TRUE(app->dictation()->cached().has_value()) << "the same mode again keeps it";
}

TEST_F(AppStateTest, FirstServerModeChangeCreatesTheDictationController) {
  auto app = make();
  // A change that leaves the mode unconfigured creates no controller.
  app->updateConfig([](Config& c) { c.language = "fr"; });
  EXPECT_FALSE(app->hasDictation());
  app->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  ASSERT_TRUE(app->hasDictation());
  EXPECT_EQ(app->dictation()->cached(), std::nullopt);
  EXPECT_EQ(app->dictation()->state(), DictationState::idle());
  // The controller starts with no state-change handler attached.
  EXPECT_FALSE(app->dictation()->onStateChange());
  // Created once and kept.
  EXPECT_EQ(app->dictation().get(), app->dictation().get());
}

TEST_F(AppStateTest, SaveFailureIsIgnored) {
  // A plain file where a folder is needed makes the save fail; the new value is still kept in
  // memory and the blocking file is left as it was.
  const std::string blocker = dir_.write("blocker", "x");
  configPath_ = blocker + "/HushBeacon/config.json";
  auto app = make();
  app->updateConfig([](Config& c) { c.launchAtLogin = true; });
  EXPECT_TRUE(app->config().launchAtLogin);
  EXPECT_EQ(readFile(blocker).value(), "x");
}

TEST_F(AppStateTest, DictationReadsTheCurrentConfiguration) {
  auto app = make();
  app->updateConfig([](Config& c) {
    c.serverMode = ServerMode::local();
    c.language = "nl";
  });
  dictateOnce(*app);
  // The first log line of the dictation carries the language set in the same update, so the
  // dictation uses the configuration as it stands when it runs.
  EXPECT_THAT(log_.messages().front(), ::testing::HasSubstr("lang=nl"));
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

class AppStateDiscoveryTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // Adds the two optional ports to the shared fake services; either may be null.
  AppState::Services services(ServiceBrowser* browser, HostFacts* host) {
    AppState::Services s = ClientFakes::services(dir_.file("config.json"), dir_.file("endpoint"));
    s.serviceBrowser = browser;
    s.hostFacts = host;
    return s;
  }
  testing::TempDir dir_;
};

TEST_F(AppStateDiscoveryTest, ServerListAndHardwareComeFromThePorts) {
  testing::FakeServiceBrowser browser;
  testing::FakeHostFacts host;
  host.hostName = "me";
  host.brand = "Apple M1";
  AppState app(services(&browser, &host));
  ASSERT_TRUE(app.discoveredServers().start().ok());
  // The service bearing the host's own name is left out of the remotes, so only Box remains.
  browser.resolved(BrowsedService{"me", "me.local.", 1, {}});
  browser.resolved(BrowsedService{"Box", "box.local.", 2, {}});
  loop_.runPending();
  ASSERT_EQ(app.discoveredServers().remotes().size(), 1u);
  EXPECT_EQ(app.discoveredServers().remotes()[0].name, "Box");
  // The local candidate takes its name from the brand the host facts report.
  EXPECT_EQ(app.hardwareProfile().localCandidate(), (LocalCandidate{"Apple M1", 7.0}));
}

TEST_F(AppStateDiscoveryTest, WithoutPortsTheListStaysEmpty) {
  AppState app(services(nullptr, nullptr));
  // Without a browser, start fails; without host facts, the local candidate is the empty default.
  EXPECT_FALSE(app.discoveredServers().start().ok());
  loop_.runPending();
  EXPECT_TRUE(app.discoveredServers().remotes().empty());
  EXPECT_EQ(app.hardwareProfile().localCandidate(), LocalCandidate{});
}

}  // namespace
}  // namespace hb::app
