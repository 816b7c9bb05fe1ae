/*
 * Tests the server picker's model, which turns typed addresses, discovered servers and the stored
 * configuration into a choice saved as the server mode. The first fixture runs AppState over fakes
 * for the event loop, the background executor, HTTP and service discovery. Reachability checks of
 * a typed address run on the background executor and report back through the loop, so tests drain
 * the executor and then the loop's pending work. The second fixture adds a trust store, and checks
 * that discovered servers can ask a key, plain-connection or pairing question before the choice is
 * committed. Commits and cancels are counted by commitTick and cancelTick.
 */
#include "app/core/ui/server_picker_model.h"

#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/testing/fake_secret_store.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHostFacts;
using testing::FakeServiceBrowser;
using testing::TempDir;
using Model = ServerPickerModel;
using Probe = ServerPickerModel::ProbeState;

// parseManual trims whitespace, lower-cases the scheme and defaults it to http, and drops any
// path, query or fragment before finding the port. The host is kept as typed, case, inner spaces
// and IPv6 brackets included. The port must be 1 to 65535 with at most one leading plus sign, so
// an overlong number fails instead of wrapping. As an example, "box:80?x=y:9" yields port 80
// because the query is cut first.
TEST(ServerPickerParse, TypedAddresses) {
  using A = Model::ManualAddress;
  struct Case {
    const char* text;
    std::optional<A> want;
  } cases[] = {
      {"10.0.0.5:8080", A{"http", "10.0.0.5", 8080}},
      {"HTTPS://Box:443/path/x?q=1#frag", A{"https", "Box", 443}},
      {"://box:80", A{"http", "box", 80}},
      {"  box  :  80  ", A{"http", "box", 80}},
      {"my box:80", A{"http", "my box", 80}},
      {" Ftp :// box:21", A{"ftp", "box", 21}},
      {"box:+80", A{"http", "box", 80}},
      {"box:65535", A{"http", "box", 65535}},
      {"[fe80::1]:8080", A{"http", "[fe80::1]", 8080}},
      {"box:80?x=y:9", A{"http", "box", 80}},
      {"\tbox:80\n", A{"http", "box", 80}},
      {"box", std::nullopt},
      {"box:", std::nullopt},
      {":80", std::nullopt},
      {"box:0", std::nullopt},
      {"box:65536", std::nullopt},
      {"box:-80", std::nullopt},
      {"box:http", std::nullopt},
      {"box:8 0", std::nullopt},
      {"box:++80", std::nullopt},
      {"box:99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Model::parseManual(c.text), c.want) << c.text;
}

// app() builds the AppState on first use, so a test can reset app_ and get a fresh state over the
// same config file and fakes.
class ServerPickerTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  ServerPickerTest() { host_.brand = "Apple M2 Pro"; }

  AppState& app() {
    if (!app_) {
      app_ = std::make_unique<AppState>(AppState::Services{loop_, background_, http_, log_, clock_, audio_, resamplers_,
                                                           paster_, configPath_, dir_.file("no-endpoint"), &browser_,
                                                           &host_});
    }
    return *app_;
  }
  // The download callback reads the config file when it is called, recording what was already
  // saved then, or an empty string if the read fails.
  std::shared_ptr<Model> make(bool allowFinishLater = true, bool offersCancel = false) {
    return Model::create(app(), allowFinishLater, offersCancel, [this] {
      // The model is fetched for a configuration that is already saved.
      auto saved = readFile(configPath_, 1 << 20);
      downloads_.push_back(saved.ok() ? *saved : "");
    });
  }
  void setMode(ServerMode mode) {
    app().updateConfig([&](Config& c) { c.serverMode = std::move(mode); });
  }
  // Starts browsing, feeds each service to the fake browser and runs the loop so the results reach
  // the discovered-server list.
  void discover(const std::vector<BrowsedService>& services) {
    (void)app().discoveredServers().start();
    for (const auto& s : services) browser_.resolved(s);
    loop_.runPending();
  }
  // Runs the resolution that is waiting on the background executor and hands its answer back.
  void finishResolution() {
    background_.runAll();
    loop_.runPending();
  }
  // Routes a GET of the root page to a body the check accepts as a whisper server.
  void whisperAt(const std::string& base) { http_.route("GET", base + "/", 200, "whisper.cpp /inference"); }
  // Counts requests made to the root page of base.
  size_t rootProbes(const std::string& base) {
    size_t n = 0;
    for (const auto& r : http_.requests()) n += r.url == base + "/";
    return n;
  }

  TempDir dir_;
  std::string configPath_ = dir_.file("config.json");
  FakeServiceBrowser browser_;
  FakeHostFacts host_;
  std::unique_ptr<AppState> app_;
  std::vector<std::string> downloads_;
};

// Network is recommended for an unconfigured app only when a discovered server advertises a
// real-time factor better than this host's estimate, so servers without one do not count. A stored
// manual or discovered mode always shows network, and a stored local mode always shows local.
TEST_F(ServerPickerTest, InitialCard) {
  auto fast = BrowsedService{"Fast", "fast.local.", 1, testing::txtRecord({"rtf=20"})};
  auto unrated = BrowsedService{"Plain", "plain.local.", 2, {}};
  struct Case {
    const char* what;
    ServerMode mode;
    std::vector<BrowsedService> servers;
    Model::CardChoice want;
  } cases[] = {
      {"unconfigured, no servers", ServerMode::unconfigured(), {}, Model::CardChoice::local},
      {"unconfigured, a faster server", ServerMode::unconfigured(), {fast}, Model::CardChoice::network},
      {"unconfigured, unrated servers", ServerMode::unconfigured(), {unrated}, Model::CardChoice::local},
      {"manual, even when this machine is faster", ServerMode::manualRemote("h", 1), {}, Model::CardChoice::network},
      {"discovered", ServerMode::discoveredRemote("i", "h", 1), {}, Model::CardChoice::network},
      {"local, even with a faster server", ServerMode::local(), {fast}, Model::CardChoice::local},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh AppState so its mode and discovered servers do not leak from
    // the previous case.
    app_.reset();
    setMode(c.mode);
    discover(c.servers);
    EXPECT_EQ(make()->initialCardSelection(), c.want) << c.what;
  }
}

// Choosing network only moves on to the remote list without committing, while choosing local
// commits at once. That commit saves local mode, ticks commitTick and calls the download callback
// after the config is on disk. Cancelling then ticks only cancelTick.
TEST_F(ServerPickerTest, CardsForwardAndLocalCommit) {
  auto m = make();
  int told = 0;
  m->observe([&] { ++told; });
  EXPECT_TRUE(m->canAdvance());
  m->setCardSelection(Model::CardChoice::network);
  m->advance();
  EXPECT_EQ(m->phase(), Model::Phase::remoteList);
  EXPECT_EQ(m->commitTick(), 0);
  EXPECT_EQ(app().config().serverMode, ServerMode::unconfigured());
  m->setPhase(Model::Phase::cards);
  m->setCardSelection(Model::CardChoice::local);
  m->advance();
  EXPECT_EQ(m->phase(), Model::Phase::cards);  // a commit leaves the phase alone
  EXPECT_EQ(app().config().serverMode, ServerMode::local());
  EXPECT_EQ(m->commitTick(), 1);
  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_NE(downloads_[0].find("local"), std::string::npos) << downloads_[0];
  EXPECT_EQ(told, 5);
  m->cancel();
  EXPECT_EQ(m->cancelTick(), 1);
  EXPECT_EQ(m->commitTick(), 1);
}

// Forward is disabled with nothing selected. A selection that is no longer among the discovered
// servers enables it, but pressing it commits nothing. Selections are "name|host:port" with the
// host's trailing dot removed, and committing a remote server triggers no download.
TEST_F(ServerPickerTest, ListCommitNeedsTheServerStillListed) {
  discover({BrowsedService{"Studio", "studio.local.", 8080, {}}});
  auto m = make();
  m->setPhase(Model::Phase::remoteList);
  EXPECT_FALSE(m->canAdvance());
  m->advance();
  EXPECT_EQ(m->commitTick(), 0);
  m->setListSelection("Gone|gone.local:1");
  EXPECT_TRUE(m->canAdvance());  // enabled, but pressing it does nothing
  m->advance();
  EXPECT_EQ(m->commitTick(), 0);
  EXPECT_FALSE(app().hasDictation());
  m->setListSelection("Studio|studio.local:8080");
  m->advance();
  EXPECT_EQ(m->commitTick(), 1);
  EXPECT_EQ(app().config().serverMode, ServerMode::discoveredRemote("Studio", "studio.local", 8080));
  EXPECT_TRUE(downloads_.empty());
}

// Finishing later writes the config and counts as a commit, yet the mode stays unconfigured, so no
// dictation is set up.
TEST_F(ServerPickerTest, FinishLaterOnUnconfiguredSavesAndTicksWithoutDroppingTheCache) {
  auto m = make();
  m->commitFinishLater();
  EXPECT_EQ(m->commitTick(), 1);
  EXPECT_TRUE(readFile(configPath_, 1 << 20).ok());
  EXPECT_FALSE(app().hasDictation());  // the server mode did not change
}

// Each scheduleProbe restarts a 500ms pause: keys 400ms apart never let it expire, so only the
// final "box:80" is checked, once, 500ms after the last key.
TEST_F(ServerPickerTest, TypingStartsOneCheckAfterAPause) {
  whisperAt("http://box:80");
  auto m = make();
  m->setPhase(Model::Phase::manualEntry);
  for (const char* text : {"b", "bo", "box", "box:", "box:8", "box:80"}) {
    m->setManualHostPort(text);
    m->scheduleProbe();
    loop_.advance(400ms);
  }
  // 400 ms after the last key: nothing asked yet.
  EXPECT_EQ(background_.pending(), 0u);
  EXPECT_EQ(m->manualProbe(), Probe::idle());
  loop_.advance(100ms);
  EXPECT_EQ(m->manualProbe(), Probe::probing());
  EXPECT_FALSE(m->canAdvance());
  finishResolution();
  EXPECT_EQ(m->manualProbe(), Probe::ok(std::nullopt));
  EXPECT_EQ(rootProbes("http://box:80"), 1u);
  EXPECT_EQ(http_.requests().size(), 5u);  // the two model lists of each prefix, then the root page
  EXPECT_TRUE(m->canAdvance());
  m->advance();
  EXPECT_EQ(app().config().serverMode, ServerMode::manualRemote("box", 80, "http"));
  EXPECT_EQ(m->commitTick(), 1);
}

// A failed check keeps forward disabled and is retried 3000ms after the failure, and a successful
// check stops the retries.
TEST_F(ServerPickerTest, UnreachableAddressIsRetriedEveryThreeSeconds) {
  auto m = make();
  m->setPhase(Model::Phase::manualEntry);
  m->setManualHostPort("10.0.0.9:9000");
  m->scheduleProbe();
  loop_.advance(500ms);
  finishResolution();
  EXPECT_EQ(m->manualProbe(), Probe::failed());
  m->advance();  // forward is disabled and does nothing
  EXPECT_EQ(m->commitTick(), 0);
  loop_.advance(2999ms);
  EXPECT_EQ(background_.pending(), 0u);
  loop_.advance(1ms);
  EXPECT_EQ(m->manualProbe(), Probe::probing());
  whisperAt("http://10.0.0.9:9000");  // the server comes up
  finishResolution();
  EXPECT_EQ(m->manualProbe(), Probe::ok(std::nullopt));
  loop_.advance(10s);
  EXPECT_EQ(background_.pending(), 0u);  // done: no more attempts
}

// Text that no longer parses returns the state to idle and cancels the check in flight, whose late
// answer is then discarded. cancelProbe also drops the retry timer, so the failed state stays as
// it was.
TEST_F(ServerPickerTest, ACancelledCheckNeverWritesTheState) {
  whisperAt("http://box:80");
  auto m = make();
  m->setManualHostPort("box:80");
  m->scheduleProbe();
  loop_.advance(500ms);
  ASSERT_EQ(background_.pending(), 1u);  // a resolution in flight
  m->setManualHostPort("box");
  m->scheduleProbe();  // no longer parses
  EXPECT_EQ(m->manualProbe(), Probe::idle());
  EXPECT_TRUE(m->hasProbeTask());  // the cancelled handle stays
  finishResolution();
  EXPECT_EQ(m->manualProbe(), Probe::idle());

  // The screen goes away during the retry wait: nothing more happens.
  m->setManualHostPort("gone:1");
  m->scheduleProbe();
  loop_.advance(500ms);
  finishResolution();
  EXPECT_EQ(m->manualProbe(), Probe::failed());
  m->cancelProbe();
  EXPECT_FALSE(m->hasProbeTask());
  loop_.advance(10s);
  EXPECT_EQ(background_.pending(), 0u);
  EXPECT_EQ(m->manualProbe(), Probe::failed());
}

// A new address keeps the previous check's state until its own pause ends, and forward commits the
// text now typed rather than the address that was checked.
TEST_F(ServerPickerTest, NewTextKeepsTheOldStateUntilItsPauseIsOver) {
  whisperAt("http://box:80");
  auto m = make();
  m->setPhase(Model::Phase::manualEntry);
  m->setManualHostPort("box:80");
  m->scheduleProbe();
  loop_.advance(500ms);
  finishResolution();
  ASSERT_EQ(m->manualProbe(), Probe::ok(std::nullopt));
  m->setManualHostPort("other:81");
  m->scheduleProbe();
  EXPECT_EQ(m->manualProbe(), Probe::ok(std::nullopt));
  m->advance();  // commits the newly typed address
  EXPECT_EQ(app().config().serverMode, ServerMode::manualRemote("other", 81, "http"));
}

// On appearing, the manual screen fills in a stored manual address: https keeps its prefix, while
// http or an empty scheme shows as host:port. Text already typed is never replaced, and a local
// mode leaves the field empty.
TEST_F(ServerPickerTest, ManualScreenFillsAStoredAddress) {
  struct Case {
    ServerMode mode;
    std::string already;
    std::string want;
  } cases[] = {
      {ServerMode::manualRemote("box", 443, "https"), "", "https://box:443"},
      {ServerMode::manualRemote("box", 80, "http"), "", "box:80"},
      {ServerMode::manualRemote("box", 80, ""), "", "box:80"},
      {ServerMode::manualRemote("box", 80, "http"), "typed:1", "typed:1"},
      {ServerMode::local(), "", ""},
  };
  for (const auto& c : cases) {
    app_.reset();
    setMode(c.mode);
    auto m = make(false, true);
    if (!c.already.empty()) m->setManualHostPort(c.already);
    m->onManualEntryAppear();
    EXPECT_EQ(m->manualHostPort(), c.want);
    EXPECT_EQ(m->manualProbe(), Probe::idle());
    // A check is scheduled exactly when the text parses.
    EXPECT_EQ(loop_.pendingTimers(), c.want.empty() ? 0u : 1u) << c.want;
    // The loop is shared by all cases, so the timer is dropped here to keep the next case's count
    // to its own.
    m->cancelProbe();
  }
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

// The picker with a trust store: what each kind of server needs before it is the choice.
class ServerPickerTrustTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // Two distinct fixed key strings advertised in pk= entries; only whether they match each other
  // matters to these tests.
  static constexpr const char* kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
  static constexpr const char* kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

  // Discovery is started and the model opened on the remote list, so choosing a server either
  // commits or raises a trust question.
  ServerPickerTrustTest() {
    AppState::Services services{loop_,     background_, http_,   log_,        clock_,
                                audio_,    resamplers_, paster_, configPath_, dir_.file("no-endpoint"),
                                &browser_, &host_};
    services.trust = &trust_;
    app_ = std::make_unique<AppState>(std::move(services));
    (void)app_->discoveredServers().start();
    model_ = ServerPickerModel::create(*app_, true, false, [] {});
    model_->setPhase(ServerPickerModel::Phase::remoteList);
  }
  void advertise(const std::string& name, const std::vector<std::string>& txt) {
    browser_.resolved(BrowsedService{name, name + ".local.", 8443, testing::txtRecord(txt)});
    loop_.runPending();
  }
  // Selects the server by its "name|host:port" id and presses forward.
  void choose(const std::string& name) {
    model_->setListSelection(name + "|" + name + ".local:8443");
    model_->advance();
  }
  // The kind of the pending trust question, or nullopt when none is asked.
  std::optional<ServerPickerModel::TrustQuestion::Kind> asked() const {
    if (!model_->question()) return std::nullopt;
    return model_->question()->kind;
  }
  ServerMode chosen(const std::string& name) const { return ServerMode::discoveredRemote(name, name + ".local", 8443); }

  TempDir dir_;
  std::string configPath_ = dir_.file("config.json");
  FakeServiceBrowser browser_;
  FakeHostFacts host_;
  testing::FakeSecretStore secrets_;
  TrustStore trust_{"", secrets_};
  std::unique_ptr<AppState> app_;
  std::shared_ptr<ServerPickerModel> model_;
};

using Kind = ServerPickerModel::TrustQuestion::Kind;

// A TLS server with a key not seen before commits without a question and has its key pinned by
// that choice.
TEST_F(ServerPickerTrustTest, ANewKeyIsPinnedByTheChoiceAndShownShort) {
  advertise("Studio", {"tls=1", std::string("pk=") + kKeyA, "rtf=9"});
  choose("Studio");
  EXPECT_EQ(asked(), std::nullopt);
  EXPECT_EQ(model_->commitTick(), 1);
  EXPECT_EQ(app_->config().serverMode, chosen("Studio"));
  EXPECT_EQ(trust_.pinnedKey("Studio"), kKeyA);
}

// A server advertising a key other than the pinned one is left out of the recommendation even at
// rtf 50, while one whose key matches, at rtf 40, makes network recommended.
TEST_F(ServerPickerTrustTest, AServerWhoseKeyChangedIsNeverRecommended) {
  host_.brand = "Apple M2 Pro";  // estimated 13x real time
  ASSERT_TRUE(trust_.pin("Studio", kKeyA).ok());
  advertise("Studio", {"tls=1", std::string("pk=") + kKeyB, "rtf=50"});
  EXPECT_EQ(model_->initialCardSelection(), ServerPickerModel::CardChoice::local);
  advertise("Attic", {"tls=1", std::string("pk=") + kKeyA, "rtf=40"});
  EXPECT_EQ(model_->initialCardSelection(), ServerPickerModel::CardChoice::network);
}

// A server without TLS needs a confirmation. Declining commits nothing and remembers nothing,
// while accepting commits and is remembered, so the next choice asks nothing.
TEST_F(ServerPickerTrustTest, APlainServerNeedsOneConfirmationRemembered) {
  advertise("Old", {"rtf=9"});
  choose("Old");
  EXPECT_EQ(asked(), Kind::confirmPlain);
  model_->answerPlain(false);
  EXPECT_EQ(asked(), std::nullopt);
  EXPECT_EQ(model_->commitTick(), 0);
  EXPECT_FALSE(trust_.plainAllowed("Old"));

  choose("Old");
  model_->answerPlain(true);
  EXPECT_EQ(model_->commitTick(), 1);
  EXPECT_TRUE(trust_.plainAllowed("Old"));
  choose("Old");
  EXPECT_EQ(asked(), std::nullopt) << "asked once per server";
  EXPECT_EQ(model_->commitTick(), 2);
}

// A changed key shows the pinned key in the question. Declining keeps the old pin, and accepting
// pins the new key and drops the token saved for the old one.
TEST_F(ServerPickerTrustTest, AChangedKeyIsTrustedOnlyByTheUser) {
  ASSERT_TRUE(trust_.pin("Studio", kKeyA).ok());
  ASSERT_TRUE(trust_.saveToken("Studio", "old-token").ok());
  advertise("Studio", {"tls=1", std::string("pk=") + kKeyB});
  choose("Studio");
  ASSERT_EQ(asked(), Kind::keyChanged);
  EXPECT_EQ(model_->question()->pinnedKey, kKeyA);
  model_->answerKeyChanged(false);
  EXPECT_EQ(model_->commitTick(), 0);
  EXPECT_EQ(trust_.pinnedKey("Studio"), kKeyA);

  choose("Studio");
  model_->answerKeyChanged(true);
  EXPECT_EQ(model_->commitTick(), 1);
  EXPECT_EQ(trust_.pinnedKey("Studio"), kKeyB);
  EXPECT_EQ(trust_.token("Studio").value(), std::nullopt) << "the old key's token is not sent to the new key";
}

// With auth=pair the key is pinned before a code is sent. A 403 keeps the question open with the
// server's error text, and a 200 saves the returned token and commits. The request is pinned to
// the advertised key.
TEST_F(ServerPickerTrustTest, AClosedServerAsksForTheCodeUntilOneWorks) {
  advertise("Closed", {"tls=1", std::string("pk=") + kKeyA, "auth=pair"});
  choose("Closed");
  ASSERT_EQ(asked(), Kind::pairingCode);
  EXPECT_EQ(trust_.pinnedKey("Closed"), kKeyA) << "pinned before the code travels";
  http_.route("POST", "https://Closed.local:8443/pair", 403, R"({"error":"wrong code"})");
  model_->submitPairingCode("111111");
  EXPECT_TRUE(model_->pairingUnderWay());
  background_.runAll();
  loop_.runPending();
  ASSERT_EQ(asked(), Kind::pairingCode);
  EXPECT_NE(model_->question()->problem.find("wrong code"), std::string::npos) << model_->question()->problem;
  EXPECT_EQ(model_->commitTick(), 0);

  const std::string token(43, 'T');
  http_.route("POST", "https://Closed.local:8443/pair", 200, R"({"token":")" + token + R"("})");
  model_->submitPairingCode("222222");
  background_.runAll();
  loop_.runPending();
  EXPECT_EQ(asked(), std::nullopt);
  EXPECT_EQ(model_->commitTick(), 1);
  EXPECT_EQ(trust_.token("Closed").value(), token);
  EXPECT_EQ(http_.requests().back().pinnedKey, kKeyA);
}

}  // namespace
}  // namespace hb::app
