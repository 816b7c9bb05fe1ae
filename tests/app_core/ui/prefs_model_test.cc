/*
 * Tests PrefsModel's tabs and its server, hotkey and general panes over a fake daemon, login item
 * and HTTP routes. The server pane runs a one-second refresh tick and a reachability probe
 * repeated five seconds after each answer, both only while that tab shows. Answers that arrive
 * after the pane stops, the model is gone or the mode changes are dropped. The hero summary is
 * built from the mode, the last probe answer, the local download, the daemon status and the
 * endpoint file. PrefsTrustTest adds a trust store, whose pinned or plain choice shapes both the
 * probe and the subtitle.
 */
#include "app/core/ui/prefs_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client_fakes.h"

#include "app/testing/fake_local_server.h"
#include "app/testing/fake_secret_store.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemonService;
using testing::FakeLoginItem;
using testing::TempDir;
using Download = ModelDownloader::State;
using Hero = PrefsModel::Hero;

class PrefsModelTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // Env supplies the app, loop and login item, counters for uninstall and approval, and a
  // model-present check read from modelPresent_.
  PrefsModelTest() {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(s);
    model_ = PrefsModel::create(PrefsModel::Env{*app_, loop_, login_, [this] { ++uninstalls_; },
                                                [this] { ++approvals_; }, [this] { return modelPresent_; }});
    model_->onChange = [this] { ++redraws_; };
  }
  // The loop runs after the change so the model's reaction to it is done before the assertions.
  void setMode(const ServerMode& mode) {
    app_->updateConfig([mode](Config& c) { c.serverMode = mode; });
    loop_.runPending();
  }
  // A studio server that lists its models, or refuses.
  void studioAnswers(bool up) {
    if (up) {
      http_.route("GET", "http://studio.local:8001/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
    } else {
      http_.routeError("GET", "http://studio.local:8001/v1/models", Error("connection refused"));
    }
  }
  // Lets the background answer the probe and the loop take the answer.
  void answerProbes() {
    // The background sends the probe's request, and the loop delivers its answer to the model.
    background_.runAll();
    loop_.runPending();
  }
  // Overwrites the endpoint file, which the one-second tick rereads.
  void writeEndpoint(const std::string& text) { std::ofstream(dir_.file("endpoint")) << text; }

  TempDir dir_;
  FakeDaemonService daemon_;
  FakeLoginItem login_;
  std::unique_ptr<AppState> app_;
  std::shared_ptr<PrefsModel> model_;
  bool modelPresent_ = true;
  int uninstalls_ = 0;
  int approvals_ = 0;
  int redraws_ = 0;
};

TEST_F(PrefsModelTest, TabsInOrderAndShowKeepsOrSwitchesTheTab) {
  // Five tabs in the order server, hotkey, audio, text, then a last one shown as a gearshape.
  const auto& tabs = prefsTabs();
  ASSERT_EQ(tabs.size(), 5u);
  EXPECT_STREQ(tabs[0].id, "server");
  EXPECT_STREQ(tabs[1].label, "Hotkey");
  EXPECT_STREQ(tabs[2].id, "audio");
  EXPECT_STREQ(tabs[2].symbol, "mic");
  EXPECT_STREQ(tabs[3].id, "text");
  EXPECT_STREQ(tabs[3].label, "Text");
  EXPECT_STREQ(tabs[4].symbol, "gearshape");

  // The first show with no tab opens server; later ones keep the last tab, and an explicit tab
  // always switches.
  model_->show(std::nullopt);
  EXPECT_EQ(model_->tab(), PrefsTab::server);
  model_->selectTab(PrefsTab::hotkey);
  model_->hidden();
  model_->show(std::nullopt);  // the menu's "Preferences…"
  EXPECT_EQ(model_->tab(), PrefsTab::hotkey);
  model_->show(PrefsTab::server);  // a request to look at the server
  EXPECT_EQ(model_->tab(), PrefsTab::server);
  EXPECT_TRUE(model_->visible());
}

// Refresh and probes start on selecting the server tab and stop when the tab changes or the window
// hides.
TEST_F(PrefsModelTest, RefreshAndProbesRunOnlyWhileTheServerPaneShows) {
  setMode(ServerMode::discoveredRemote("Studio", "studio.local", 8001));
  studioAnswers(true);
  EXPECT_FALSE(model_->refreshRunning());
  model_->show(PrefsTab::general);
  EXPECT_FALSE(model_->probing());
  EXPECT_EQ(background_.pending(), 0u);

  model_->selectTab(PrefsTab::server);
  EXPECT_TRUE(model_->refreshRunning());
  ASSERT_TRUE(model_->probing());
  answerProbes();
  EXPECT_EQ(model_->remoteReachable(), true);
  const auto requests = http_.requests().size();
  // Every five seconds after the last answer; one tick a second.
  const auto ticks = model_->ticks();
  loop_.advance(4999ms);
  EXPECT_EQ(background_.pending(), 0u);
  EXPECT_EQ(model_->ticks(), ticks + 4);
  loop_.advance(1ms);
  EXPECT_EQ(background_.pending(), 1u);
  answerProbes();
  EXPECT_GT(http_.requests().size(), requests);

  // A tab change stops both; an answer in flight then is dropped.
  studioAnswers(false);
  // A refused probe is in flight when the tab changes, so its answer must not replace the earlier
  // true.
  loop_.advance(5s);
  ASSERT_EQ(background_.pending(), 1u);
  model_->selectTab(PrefsTab::hotkey);
  EXPECT_FALSE(model_->refreshRunning());
  EXPECT_FALSE(model_->probing());
  answerProbes();
  EXPECT_EQ(model_->remoteReachable(), true);
  const auto ticksAway = model_->ticks();
  loop_.advance(30s);
  EXPECT_EQ(background_.pending(), 0u);
  EXPECT_EQ(model_->ticks(), ticksAway);

  // Back on the tab: both restart at once, the last answer kept meanwhile.
  model_->selectTab(PrefsTab::server);
  EXPECT_EQ(model_->remoteReachable(), true);
  EXPECT_EQ(background_.pending(), 1u);
  answerProbes();
  EXPECT_EQ(model_->remoteReachable(), false);

  // Closing the window stops them too.
  loop_.advance(5s);
  // A probe is in flight when the window hides; its answer is dropped and no timer is left.
  ASSERT_EQ(background_.pending(), 1u);
  model_->hidden();
  studioAnswers(true);
  answerProbes();
  EXPECT_EQ(model_->remoteReachable(), false);
  EXPECT_FALSE(model_->refreshRunning());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(PrefsModelTest, AnUnansweredRemoteIsNotConnectedUntilALaterProbeAnswers) {
  setMode(ServerMode::manualRemote("studio.local", 8001));
  studioAnswers(false);
  model_->show(PrefsTab::server);
  // Before the first answer the summary does not cry wolf.
  EXPECT_EQ(model_->hero(), (Hero{"network", "Ready to transcribe", "Connected to studio.local:8001"}));
  answerProbes();
  EXPECT_EQ(model_->hero(), (Hero{"network", "Not connected", "Attempting to reach studio.local:8001"}));
  // A later answer restores the connected summary.
  studioAnswers(true);
  loop_.advance(5s);
  answerProbes();
  EXPECT_EQ(model_->hero(), (Hero{"network", "Ready to transcribe", "Connected to studio.local:8001"}));
}

TEST_F(PrefsModelTest, ARemoteWithoutAnAddressIsUnreachableWithoutAsking) {
  // A blank address is treated as unreachable with no probe, and the subtitle names the server
  // instead.
  setMode(ServerMode::discoveredRemote("Blank", "  ", 8001));
  model_->show(PrefsTab::server);
  EXPECT_EQ(background_.pending(), 0u);
  EXPECT_EQ(model_->hero(), (Hero{"network", "Not connected", "Attempting to reach Blank"}));
}

TEST_F(PrefsModelTest, SwitchingToLocalClearsTheReachabilityAndShowsLocalTextsAtOnce) {
  setMode(ServerMode::discoveredRemote("Studio", "studio.local", 8001));
  studioAnswers(false);
  model_->show(PrefsTab::server);
  answerProbes();
  ASSERT_EQ(model_->remoteReachable(), false);
  loop_.advance(5s);
  ASSERT_EQ(background_.pending(), 1u);  // a probe of the old server in flight

  daemon_.current = ServiceStatus::notRegistered;
  // The switch clears reachability during updateConfig, without the loop running, and shows the
  // local texts.
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  EXPECT_EQ(model_->remoteReachable(), std::nullopt);
  EXPECT_EQ(model_->hero(), (Hero{"desktopcomputer", "Starting server\u2026", "On this computer"}));
  // The old server's late answer leaves reachability unset.
  answerProbes();  // the old server's late answer counts for nothing
  EXPECT_EQ(model_->remoteReachable(), std::nullopt);
  EXPECT_TRUE(model_->probing());
  // Probing stays on in local mode but sends no request in 20 s.
  loop_.advance(20s);
  EXPECT_EQ(background_.pending(), 0u);  // the local server is not probed
}

TEST_F(PrefsModelTest, ManualAddressCarriesTheSchemeUnlessPlainHttp) {
  struct Case {
    const char* scheme;
    const char* text;
  } cases[] = {
      {"https", "https://box.lan:443"},
      {"http", "box.lan:443"},
      {"", "box.lan:443"},
  };
  for (const auto& c : cases) {
    // Only https is shown as a URL; http and an empty scheme give plain host:port.
    EXPECT_EQ(PrefsModel::manualAddress("box.lan", 443, c.scheme), c.text);
    setMode(ServerMode::manualRemote("box.lan", 443, c.scheme));
    EXPECT_EQ(model_->hero().subtitle, std::string("Connected to ") + c.text);
  }
}

TEST_F(PrefsModelTest, LocalTexts) {
  const std::optional<std::string> addr = "tower:5123";
  const std::optional<std::string> none;
  using S = ServiceStatus;
  struct Case {
    bool present;
    Download download;
    std::optional<double> progress;
    S daemon;
    std::optional<std::string> address;
    const char* title;
    const char* details;
  } cases[] = {
      {false, Download::idle(), {}, S::enabled, addr, "Preparing model\u2026", "On this computer"},
      {false, Download::ready(), {}, S::enabled, addr, "Preparing model\u2026", "On this computer"},
      {false, Download::downloading(), 0.426, S::enabled, addr, "Downloading model: 43%", "On this computer"},
      {false, Download::downloading(), 0.0, S::notRegistered, none, "Downloading model: 0%", "On this computer"},
      {false, Download::downloading(), {}, S::enabled, addr, "Downloading model\u2026", "On this computer"},
      {false, Download::paused(), 0.5, S::enabled, addr, "Model download paused", "On this computer"},
      {false, Download::failed("disk full"), {}, S::enabled, addr, "Model download failed", "On this computer"},
      {true, Download::idle(), {}, S::notRegistered, addr, "Starting server\u2026", "On this computer"},
      {true, Download::idle(), {}, S::notFound, addr, "Starting server\u2026", "On this computer"},
      {true, Download::idle(), {}, S::enabled, none, "Starting server\u2026", "On this computer"},
      {true, Download::ready(), {}, S::enabled, addr, "Ready to transcribe", "On this computer (tower:5123)"},
      {true, Download::idle(), {}, S::requiresApproval, addr, "Awaiting approval", "On this computer"},
  };
  // Without the model file, the download state decides the title: the percentage rounds 0.426 to
  // 43%, unknown progress shows an ellipsis, and idle or ready show Preparing. With the model
  // present, the daemon status decides, and Ready needs an enabled daemon, an address and a ready
  // download. The details show the address only with the model present, the daemon enabled and the
  // address known.
  for (const auto& c : cases) {
    EXPECT_EQ(PrefsModel::localTitle(c.present, c.download, c.progress, c.daemon, c.address), c.title) << c.title;
    EXPECT_EQ(PrefsModel::localDetails(c.present, c.daemon, c.address), c.details) << c.title;
  }
}

// Each one-second tick rereads the endpoint and redraws. The subtitle shows the display= address,
// and a daemon status change shows on the next hero call.
TEST_F(PrefsModelTest, LocalSummaryFollowsTheServerEachTick) {
  setMode(ServerMode::local());
  daemon_.current = ServiceStatus::enabled;
  model_->show(PrefsTab::server);
  EXPECT_EQ(model_->hero(), (Hero{"desktopcomputer", "Starting server\u2026", "On this computer"}));
  EXPECT_FALSE(model_->showsApprovalRow());

  writeEndpoint("local=127.0.0.1:5123\ndisplay=tower.local:5123\n");
  const int before = redraws_;
  loop_.advance(1s);
  EXPECT_GT(redraws_, before);  // the view reads the texts again
  EXPECT_EQ(model_->hero(), (Hero{"desktopcomputer", "Ready to transcribe", "On this computer (tower.local:5123)"}));

  daemon_.current = ServiceStatus::requiresApproval;
  EXPECT_EQ(model_->hero(), (Hero{"desktopcomputer", "Awaiting approval", "On this computer"}));
  EXPECT_TRUE(model_->showsApprovalRow());
  // Approve only calls the approval callback given in Env.
  model_->approve();
  EXPECT_EQ(approvals_, 1);
  // The approval row belongs to the local server only.
  setMode(ServerMode::manualRemote("box.lan", 9000));
  EXPECT_FALSE(model_->showsApprovalRow());
}

// The picker shows while no server is configured or while changing one. Cancel is offered only
// when changing, and each showing gets a new id.
TEST_F(PrefsModelTest, PickerWhileUnconfiguredOrEditingWithAFreshIdentityEachTime) {
  model_->show(PrefsTab::server);
  EXPECT_TRUE(model_->showsPicker());
  EXPECT_FALSE(model_->pickerOffersCancel());
  const auto first = model_->pickerId();
  // A commit: the mode is set, then the picker reports the end.
  setMode(ServerMode::manualRemote("box.lan", 9000));
  // The mode is set first, then the picker reports completion, which hides it and replaces its id.
  model_->pickerCompleted();
  EXPECT_FALSE(model_->showsPicker());
  EXPECT_NE(model_->pickerId(), first);

  model_->change();
  EXPECT_TRUE(model_->showsPicker());
  EXPECT_TRUE(model_->pickerOffersCancel());
  const auto second = model_->pickerId();
  model_->pickerCompleted();  // Cancel
  EXPECT_FALSE(model_->showsPicker());
  model_->change();
  EXPECT_TRUE(model_->showsPicker());
  EXPECT_NE(model_->pickerId(), second);
}

TEST_F(PrefsModelTest, HotkeysLoadWhenThePaneAppearsAndEveryChangeIsSaved) {
  app_->updateConfig([](Config& c) {
    c.hotkey = "ctrl+alt+space";
    c.toggleHotkey = "";
    c.undoHotkey = "ctrl+alt+z";
  });
  // The hotkey fields load from the configuration when the pane appears.
  model_->show(PrefsTab::hotkey);
  EXPECT_EQ(model_->holdSpec(), "ctrl+alt+space");
  EXPECT_EQ(model_->toggleSpec(), "");
  EXPECT_EQ(model_->pasteLastSpec(), "");
  EXPECT_EQ(model_->undoSpec(), "ctrl+alt+z");

  // Each setter writes its own configuration member and saves the file at once, empty values
  // included.
  model_->setHoldSpec("ctrl+shift+f5");
  model_->setToggleSpec("alt+f13");
  EXPECT_EQ(app_->config().hotkey, "ctrl+shift+f5");
  EXPECT_EQ(app_->config().toggleHotkey, "alt+f13");
  EXPECT_EQ(Config::load(dir_.file("config.json")).toggleHotkey, "alt+f13");
  model_->setToggleSpec("");  // cleared
  EXPECT_EQ(app_->config().toggleHotkey, "");
  model_->setPasteLastSpec("ctrl+alt+v");
  model_->setUndoSpec("");
  const Config saved = Config::load(dir_.file("config.json"));
  EXPECT_EQ(saved.pasteLastHotkey, "ctrl+alt+v");
  EXPECT_EQ(saved.undoHotkey, "");
  EXPECT_EQ(saved.hotkey, "ctrl+shift+f5") << "each row writes its own member";

  // Changed elsewhere while the pane was away: reloaded when it appears again.
  model_->selectTab(PrefsTab::general);
  app_->updateConfig([](Config& c) {
    c.hotkey = "super+return";
    c.pasteLastHotkey = "super+v";
  });
  // Changes made while another tab showed are reloaded on return.
  model_->selectTab(PrefsTab::hotkey);
  EXPECT_EQ(model_->holdSpec(), "super+return");
  EXPECT_EQ(model_->pasteLastSpec(), "super+v");
}

// The switch reflects the login item's status, not the stored flag. A refused register or
// unregister keeps the old state, and the stored flag is set to match the outcome.
TEST_F(PrefsModelTest, LaunchAtLoginFollowsTheSessionAndARefusalRevertsTheSwitch) {
  struct Case {
    const char* name;
    ServiceStatus before;
    bool fail;
    bool turnOn;
    bool shown;   // the switch afterwards
    bool stored;  // Config.launchAtLogin afterwards
    const char* call;
  } cases[] = {
      {"on", ServiceStatus::notRegistered, false, true, true, true, "register"},
      {"on refused", ServiceStatus::notRegistered, true, true, false, false, "register"},
      {"off", ServiceStatus::enabled, false, false, false, false, "unregister"},
      {"off refused", ServiceStatus::enabled, true, false, true, true, "unregister"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so calls holds only this case's call.
    login_ = FakeLoginItem{};
    login_.current = c.before;
    login_.fail = c.fail;
    // The stored flag starts opposite to the expected outcome, to show that it is overwritten.
    app_->updateConfig([&c](Config& cfg) { cfg.launchAtLogin = !c.stored; });
    // Hiding and showing again makes the pane reread the login item's status.
    model_->hidden();
    model_->show(PrefsTab::general);
    EXPECT_EQ(model_->launchAtLogin(), c.before == ServiceStatus::enabled) << c.name;
    model_->setLaunchAtLogin(c.turnOn);
    EXPECT_EQ(model_->launchAtLogin(), c.shown) << c.name;
    EXPECT_EQ(app_->config().launchAtLogin, c.stored) << c.name;
    EXPECT_EQ(login_.calls, std::vector<std::string>{c.call}) << c.name;
  }
}

TEST_F(PrefsModelTest, UninstallOnlyHandsOver) {
  model_->show(PrefsTab::general);
  // Uninstall only runs the callback from Env, with no call to the login item or the daemon.
  model_->uninstall();
  EXPECT_EQ(uninstalls_, 1);
  EXPECT_TRUE(login_.calls.empty());
  EXPECT_TRUE(daemon_.calls.empty());
}

TEST_F(PrefsModelTest, AGoneModelLeavesNoTimerBehind) {
  setMode(ServerMode::manualRemote("studio.local", 8001));
  model_->show(PrefsTab::server);
  // The model is destroyed while its probe is in flight; the late answer must find nothing to
  // update and leave no timer.
  model_.reset();
  answerProbes();  // the answer finds no model
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

// The server pane of a discovered server the user trusts: it shows the key to
// compare, and its probe speaks TLS with the pin.
class PrefsTrustTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // The pinned key; every probe request must carry it verbatim as its pinnedKey.
  static constexpr const char* kKey = "T2ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE=";

  PrefsTrustTest() {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.daemonService = &daemon_;
    // The trust store decides whether a discovered server is probed over TLS with a pin or over
    // plain HTTP.
    s.trust = &trust_;
    app_ = std::make_unique<AppState>(s);
    model_ = PrefsModel::create(PrefsModel::Env{*app_, loop_, login_, [] {}, [] {}, [] { return true; }});
  }

  TempDir dir_;
  FakeDaemonService daemon_;
  FakeLoginItem login_;
  testing::FakeSecretStore secrets_;
  TrustStore trust_{"", secrets_};
  std::unique_ptr<AppState> app_;
  std::shared_ptr<PrefsModel> model_;
};

TEST_F(PrefsTrustTest, ThePaneNamesTheKeyAndProbesThroughThePin) {
  // Studio is pinned and Old is allowed in plain text, so the two modes below differ only in
  // trust.
  ASSERT_TRUE(trust_.pin("Studio", kKey).ok());
  ASSERT_TRUE(trust_.allowPlain("Old").ok());
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::discoveredRemote("Studio", "studio.local", 8001); });
  loop_.runPending();
  // The pinned probe goes over https to the root path, so only that route is answered.
  http_.route("GET", "https://studio.local:8001/", 200, "whisper.cpp server, POST /inference");
  model_->show(PrefsTab::server);
  background_.runAll();
  loop_.runPending();
  EXPECT_EQ(model_->remoteReachable(), true);
  // The subtitle names the server and a short form of its pinned key.
  EXPECT_EQ(model_->hero(), (Hero{"network", "Ready to transcribe", "Connected to Studio \u00b7 key 4F66-6669"}));
  for (const auto& r : http_.requests()) {
    // rfind at position 0 checks that each URL starts with the pinned https base.
    EXPECT_EQ(r.url.rfind("https://studio.local:8001/", 0), 0u) << r.url;
    EXPECT_EQ(r.pinnedKey, kKey) << r.url;
  }

  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::discoveredRemote("Old", "old.local", 8080); });
  loop_.runPending();
  // A server allowed in plain text is shown as not encrypted.
  EXPECT_EQ(model_->hero().subtitle, "Connected to Old \u00b7 not encrypted");
}

}  // namespace
}  // namespace hb::app
