/*
 * Tests the server step of the first-run picker: the screen's card and list copy, the
 * manual-address check, the footer buttons and the editor that wraps the model. The fixture builds
 * one AppState lazily from the shared client fakes plus a fake service browser and fake host
 * facts. A test can therefore set the host brand or the config first, and reset the state to start
 * over. Each step feeds services through the fake browser and then pumps the fake loop, so the
 * screen is read only after its queued work has run. Background work such as the address check
 * stays queued until finishResolution runs it.
 */
#include "app/core/ui/server_picker_views.h"

#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeHostFacts;
using testing::FakeServiceBrowser;
using testing::TempDir;
using Model = ServerPickerModel;
using Phase = ServerPickerModel::Phase;
using Card = ServerPickerModel::CardChoice;
using Footer = ServerPickerFooterModel;
using Mark = ServerStepScreen::CheckRow::Mark;

// Builds a discovered service whose TXT record holds only the keys given: an absent rtf or an
// empty cpu or gpu leaves that key out, which is how the tests model servers of unknown speed or
// hardware. The host is the name plus ".local." on port 8000, so "Slow" shows as the address
// "Slow.local:8000".
BrowsedService server(const std::string& name, std::optional<double> rtf, const std::string& cpu = "",
                      const std::string& gpu = "") {
  std::vector<std::string> txt;
  if (rtf) txt.push_back("rtf=" + std::to_string(*rtf));
  if (!cpu.empty()) txt.push_back("cpu=" + cpu);
  if (!gpu.empty()) txt.push_back("gpu=" + gpu);
  return BrowsedService{name, name + ".local.", 8000, testing::txtRecord(txt)};
}

class ServerStepTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // Created on first use and kept until app_ is reset; tests that change host_.brand or the stored
  // config reset app_ before showing again, so a fresh AppState is built over the changed fakes.
  AppState& app() {
    if (!app_) {
      app_ = std::make_unique<AppState>(AppState::Services{loop_, background_, http_, log_, clock_, audio_, resamplers_,
                                                           paster_, dir_.file("config.json"), dir_.file("no-endpoint"),
                                                           &browser_, &host_});
    }
    return *app_;
  }
  // A step view's screen over a first-run model, shown.
  std::shared_ptr<ServerStepScreen> show(bool allowFinishLater = true, bool offersCancel = false) {
    // Each call replaces model_, so a screen shown earlier keeps its own model; the completion
    // callback does nothing here.
    model_ = Model::create(app(), allowFinishLater, offersCancel, [] {});
    // The lambda reads modelPresent_ when the screen asks, so a test sets it before show and the
    // local card adds or drops its download size.
    auto s = ServerStepScreen::create(model_, app(), loop_, [this] { return modelPresent_; });
    s->onChange = [this] { ++redraws_; };
    s->appear();
    // Lets the work queued by appear, such as starting the browse, run before the test reads the
    // screen.
    loop_.runPending();
    return s;
  }
  void discover(const std::vector<BrowsedService>& services) {
    // Each service is reported through the fake browser; the loop then runs so the model and
    // screen see them.
    for (const auto& s : services) browser_.resolved(s);
    loop_.runPending();
  }
  void finishResolution() {
    // Runs every queued background task, such as an HTTP check, and then delivers the results
    // those tasks queued on the loop.
    background_.runAll();
    loop_.runPending();
  }

  TempDir dir_;
  FakeServiceBrowser browser_;
  FakeHostFacts host_;
  std::unique_ptr<AppState> app_;
  std::shared_ptr<Model> model_;
  bool modelPresent_ = false;
  int redraws_ = 0;
};

TEST_F(ServerStepTest, InitialScanEndsAfterSixSecondsOrWithTheFirstServer) {
  auto s = show();
  EXPECT_TRUE(browser_.searching());
  EXPECT_EQ(s->networkCardCopy(), "Looking\u2026");
  // The scan timer is six seconds: at 5999 ms the card still says it is looking, and the last
  // millisecond ends the scan and triggers a redraw.
  loop_.advance(5999ms);
  EXPECT_EQ(s->networkCardCopy(), "Looking\u2026");
  const int before = redraws_;
  loop_.advance(1ms);
  EXPECT_TRUE(s->initialScanDone());
  EXPECT_EQ(s->networkCardCopy(), "None found. Enter an address manually.");
  EXPECT_GT(redraws_, before);
  // The list never says "nothing found": an empty list is still looking.
  model_->setPhase(Phase::remoteList);
  loop_.runPending();
  EXPECT_TRUE(s->rows().empty());
  // Hiding the screen stops the browse it started.
  s->disappear();
  EXPECT_FALSE(browser_.searching());

  // A server within the six seconds ends the scan at once.
  host_.brand = "Apple M2 Pro";  // estimate 13
  // The old screen is dropped before the AppState it was built over, and a new state takes the
  // changed brand.
  s.reset();
  app_.reset();
  auto t = show();
  loop_.advance(2s);
  // A server arriving at two seconds ends the scan without waiting for the timer.
  discover({server("Slow", 5.0)});
  EXPECT_TRUE(t->initialScanDone());
  EXPECT_EQ(t->networkCardCopy(), "1 server, slower than this computer.");
  // Once the scan is done, losing the only server brings back the "None found" copy, not
  // "Looking".
  browser_.removed("Slow");
  loop_.runPending();
  EXPECT_EQ(t->networkCardCopy(), "None found. Enter an address manually.");
}

TEST_F(ServerStepTest, CardTexts) {
  struct Case {
    const char* brand;
    std::vector<BrowsedService> servers;
    bool modelPresent;
    const char* local;
    const char* network;
  } cases[] = {
      {"Apple M2 Pro",
       {server("A", 5.0), server("B", 13.0)},
       true,
       "Faster than anything on your network.",
       "2 servers, all slower than this computer."},
      {"Apple M2 Pro",
       {server("A", 5.0), server("B", 13.0)},
       false,
       "Faster than anything on your network. 1.6 GB model download.",
       "2 servers, all slower than this computer."},
      {"Apple M2 Pro", {}, false, "Transcribe on this computer. 1.6 GB model download.", "Looking\u2026"},
      {"Apple M2 Pro", {server("Fast", 20.0)}, true, "Slower than a server on your network.", "1 server found."},
      {"Apple M2 Pro",
       {server("Fast", 20.0), server("Slow", 2.0)},
       true,
       "Slower than a server on your network.",
       "2 servers found."},
      {"Intel Xeon",
       {server("A", 20.0), server("B", std::nullopt)},
       true,
       "Transcribe on this computer.",
       "2 servers found."},
  };
  // Each case starts a fresh AppState and model, so no servers or card choice carry over from the
  // case before.
  for (const auto& c : cases) {
    host_.brand = c.brand;
    modelPresent_ = c.modelPresent;
    app_.reset();
    auto s = show();
    discover(c.servers);
    // Each check streams the other card's copy so a failing case can be told apart.
    EXPECT_EQ(s->localCardCopy(), c.local) << c.network;
    EXPECT_EQ(s->networkCardCopy(), c.network) << c.local;
    auto cards = s->cards();
    ASSERT_EQ(cards.size(), 2u);
    // The accessible name prefixes each card's label to the same copy shown on the card.
    EXPECT_EQ(cards[0].accessibleName, std::string("On this computer: ") + c.local);
    EXPECT_EQ(cards[1].accessibleName, std::string("On the network: ") + c.network);
  }
}

TEST_F(ServerStepTest, InitialCardIsChosenOncePerModel) {
  host_.brand = "Apple M2 Pro";
  app();
  (void)app().discoveredServers().start();
  discover({server("Fast", 20.0)});
  auto s = show();
  // With a server faster than this computer on the network, the network card is chosen first.
  EXPECT_EQ(model_->cardSelection(), Card::network);
  EXPECT_TRUE(s->cards()[1].selected);
  s->chooseCard(Card::local);
  s->disappear();
  // A new view of the same model keeps the user's card.
  auto again = ServerStepScreen::create(model_, app(), loop_, {});
  again->appear();
  EXPECT_EQ(model_->cardSelection(), Card::local);
  app().discoveredServers().stop();
}

// The hint compares the server's rtf with the local estimate: a ratio of at least 1.25 is faster,
// at most 0.8 is slower, and anything between gives none. A missing value on either side, or a
// local estimate of 0, also gives none. For example, 18.75 / 15 is exactly 1.25 and counts as
// faster.
TEST_F(ServerStepTest, SpeedHints) {
  struct Case {
    std::optional<double> rtf, local;
    std::optional<std::string> want;
  } cases[] = {
      {20.0, 15.0, "Faster than this computer"},   // 1.33
      {18.75, 15.0, "Faster than this computer"},  // 1.25 exactly
      {12.0, 15.0, "Slower than this computer"},   // 0.8 exactly
      {16.0, 15.0, std::nullopt},                  // 1.07
      {std::nullopt, 15.0, std::nullopt},
      {20.0, std::nullopt, std::nullopt},
      {20.0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Absent values print as -1 in the failure message.
    EXPECT_EQ(ServerStepScreen::speedHint(c.rtf, c.local), c.want) << c.rtf.value_or(-1) << "/" << c.local.value_or(-1);
  }
}

TEST_F(ServerStepTest, ListRows) {
  host_.brand = "Apple M3 Pro";  // estimate 15
  auto s = show();
  // With a local estimate of 15, the ratios are 20/15 ≈ 1.33 (faster), 12/15 = 0.8 (slower) and
  // 16/15 ≈ 1.07 (no hint).
  discover({server("Fast", 20.0, "AMD Ryzen 9", "Radeon RX 6600"), server("Slow", 12.0), server("Same", 16.0)});
  model_->setPhase(Phase::remoteList);
  // A row is chosen by "name|address".
  s->chooseRow("Slow|Slow.local:8000");
  loop_.runPending();
  auto rows = s->rows();
  // Rows come out in discovery order: Fast, Slow, Same.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Fast");
  EXPECT_EQ(rows[0].address, "Fast.local:8000");
  EXPECT_EQ(rows[0].cpu, "AMD Ryzen 9");
  EXPECT_EQ(rows[0].gpu, "Radeon RX 6600");
  EXPECT_EQ(rows[0].speedHint, "Faster than this computer");
  EXPECT_EQ(rows[0].radioSymbol, "circle");
  EXPECT_EQ(rows[0].accessibleName, "Fast, Fast.local:8000, AMD Ryzen 9, Radeon RX 6600, Faster than this computer");
  // Slow was sent without a gpu key, so its row has no GPU.
  EXPECT_EQ(rows[1].gpu, std::nullopt);
  EXPECT_TRUE(rows[1].selected);
  EXPECT_EQ(rows[1].radioSymbol, "largecircle.fill.circle");
  EXPECT_EQ(rows[1].speedHint, "Slower than this computer");
  EXPECT_EQ(rows[2].speedHint, std::nullopt);
  // A chosen row enables the forward button in the list phase.
  EXPECT_TRUE(Footer::forwardEnabled(*model_));

  // On a machine of unknown speed no row has a hint.
  host_.brand = "Some Other CPU";
  s.reset();
  app_.reset();
  auto t = show();
  discover({server("Fast", 20.0), server("Slow", 1.0)});
  for (const auto& r : t->rows()) EXPECT_EQ(r.speedHint, std::nullopt) << r.name;
}

TEST_F(ServerStepTest, ManualScreenChecksWhileShownAndTheRowFollows) {
  // A stored manual address is what the manual screen fills in on entry.
  app().updateConfig([](Config& c) { c.serverMode = ServerMode::manualRemote("box", 80, "http"); });
  // Only this address answers the check; its first model id appears in the check row.
  http_.route("GET", "http://box:80/v1/models", 200, R"({"data":[{"id":"whisper-large"}]})");
  // Finish-later is off and Cancel is offered.
  auto s = show(false, true);
  model_->setPhase(Phase::remoteList);
  s->enterAnotherAddress();
  loop_.runPending();
  EXPECT_EQ(s->screen(), Phase::manualEntry);
  EXPECT_EQ(s->manualText(), "box:80");  // the stored address, filled on entry
  EXPECT_EQ(s->checkRow().mark, Mark::none);
  EXPECT_STREQ(Footer::forwardTitle(*model_), "Connect");
  EXPECT_FALSE(Footer::forwardEnabled(*model_));
  // The check starts after a 500 ms pause in typing and shows a spinner while its request waits on
  // the background queue.
  loop_.advance(500ms);
  EXPECT_EQ(s->checkRow().mark, Mark::spinner);
  EXPECT_EQ(s->checkRow().text, "Checking\u2026");
  finishResolution();
  EXPECT_EQ(s->checkRow().mark, Mark::greenDot);
  EXPECT_EQ(s->checkRow().text, "Connected \u00b7 whisper-large");
  EXPECT_TRUE(Footer::forwardEnabled(*model_));

  // Typing: the same text starts nothing; another one is checked after the pause.
  s->typeAddress("box:80");
  EXPECT_EQ(background_.pending(), 0u);
  // No route is registered for this address, so its check ends in the failed mark.
  s->typeAddress("10.0.0.9:9000");
  loop_.advance(500ms);
  finishResolution();
  EXPECT_EQ(s->checkRow().mark, Mark::failedCross);
  EXPECT_EQ(s->checkRow().symbol, "xmark.circle.fill");
  EXPECT_EQ(s->checkRow().text, "Can't reach that server");
  // An address without a port clears the mark at once.
  s->typeAddress("10.0.0.9");
  EXPECT_EQ(s->checkRow().mark, Mark::none);
  // A checkable address is typed again, so a check is pending when Back is pressed.
  s->typeAddress("10.0.0.9:9000");

  // Back leaves the screen: the check stops.
  Footer::pressLeft(*model_);
  loop_.runPending();
  EXPECT_EQ(s->screen(), Phase::remoteList);
  EXPECT_FALSE(model_->hasProbeTask());
  // Ten seconds later, nothing has been queued: leaving cancelled the pending check rather than
  // just hiding it.
  loop_.advance(10s);
  EXPECT_EQ(background_.pending(), 0u);

  // Closing the view on the manual screen stops it too.
  s->enterAnotherAddress();
  loop_.runPending();
  EXPECT_TRUE(model_->hasProbeTask());
  s->disappear();
  EXPECT_FALSE(model_->hasProbeTask());
  loop_.advance(10s);
  EXPECT_EQ(background_.pending(), 0u);
}

// Cancel takes the left button over Finish later when both are allowed, Back replaces both past
// the cards, and forward reads Connect only on the manual screen. In these cases forward is
// enabled only on the cards, where a card is always selected.
TEST_F(ServerStepTest, FooterFollowsTheModel) {
  struct Case {
    bool allowFinishLater, offersCancel;
    Phase phase;
    Footer::Left left;
    const char* leftTitle;
    const char* forward;
  } cases[] = {
      {true, false, Phase::cards, Footer::Left::finishLater, "Finish later", "Next \u2192"},
      {false, true, Phase::cards, Footer::Left::cancel, "Cancel", "Next \u2192"},
      {false, false, Phase::cards, Footer::Left::none, "", "Next \u2192"},
      {true, true, Phase::cards, Footer::Left::cancel, "Cancel", "Next \u2192"},
      {false, true, Phase::remoteList, Footer::Left::back, "Back", "Next \u2192"},
      {true, false, Phase::manualEntry, Footer::Left::back, "Back", "Connect"},
  };
  for (const auto& c : cases) {
    auto m = Model::create(app(), c.allowFinishLater, c.offersCancel, [] {});
    m->setPhase(c.phase);
    EXPECT_EQ(Footer::left(*m), c.left) << c.leftTitle;
    EXPECT_STREQ(Footer::leftTitle(Footer::left(*m)), c.leftTitle);
    // Only Finish later is drawn as a link.
    EXPECT_EQ(Footer::leftIsLink(c.left), c.left == Footer::Left::finishLater);
    EXPECT_STREQ(Footer::forwardTitle(*m), c.forward);
    EXPECT_EQ(Footer::forwardEnabled(*m), c.phase == Phase::cards) << c.forward;
  }
  // What the left button does.
  auto m = Model::create(app(), true, true, [] {});
  m->setPhase(Phase::manualEntry);
  // Left walks back one phase at a time: manual entry, then the list, then the cards.
  Footer::pressLeft(*m);
  EXPECT_EQ(m->phase(), Phase::remoteList);
  Footer::pressLeft(*m);
  EXPECT_EQ(m->phase(), Phase::cards);
  Footer::pressLeft(*m);  // Cancel: only the tick moves
  EXPECT_EQ(m->cancelTick(), 1);
  EXPECT_EQ(m->commitTick(), 0);
  // Cancel leaves the stored server mode untouched.
  EXPECT_EQ(app().config().serverMode, ServerMode::unconfigured());
  auto later = Model::create(app(), true, false, [] {});
  Footer::pressLeft(*later);
  // Finish later counts as a commit, not a cancel.
  EXPECT_EQ(later->commitTick(), 1);
}

TEST_F(ServerStepTest, EditorCompletesOnCommitAndOnCancel) {
  app().updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  int completions = 0;
  // Finish-later is off and Cancel is on; the callback counts completions, which come on commit or
  // on cancel.
  auto editor = ServerPickerEditing::create(app(), loop_, false, true, [&] { ++completions; });
  auto& m = *editor->model();
  EXPECT_FALSE(m.allowFinishLater());
  EXPECT_TRUE(m.offersCancel());
  m.setCardSelection(Card::network);
  // Choosing the network card and pressing forward only opens the list, so nothing completes yet.
  Footer::pressForward(m);  // to the list: not the end
  loop_.runPending();
  EXPECT_EQ(completions, 0);
  Footer::pressLeft(m);
  Footer::pressLeft(m);  // Cancel
  loop_.runPending();
  EXPECT_EQ(completions, 1);
  // A cancelled edit leaves the local mode stored before it.
  EXPECT_EQ(app().config().serverMode, ServerMode::local());
  m.setCardSelection(Card::local);
  // The local card commits directly from the cards phase.
  Footer::pressForward(m);  // commits
  loop_.runPending();
  EXPECT_EQ(completions, 2);
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

TEST(ServerStepKeyHint, WhatARowSaysOfTheKey) {
  MDNSBrowser::Entry e{"Studio", "studio.local", 8443, "m", 10.0, {}};
  e.tls = true;
  e.pk = "T2ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE=";  // "Official server key fingerprint!"
  struct Case {
    TrustVerdict verdict;
    std::string want;
  } cases[] = {
      {TrustVerdict::pinned, "key 4F66-6669"},           {TrustVerdict::newKey, "key 4F66-6669"},
      {TrustVerdict::keyChanged, "key changed"},         {TrustVerdict::plainAllowed, "not encrypted"},
      {TrustVerdict::plainUnconfirmed, "not encrypted"}, {TrustVerdict::noKey, "no key"},
  };
  // keyHint depends only on the verdict here: pinned and newKey show the key in the same short
  // form, keyChanged and the two plain verdicts have fixed words, and noKey says so.
  for (const auto& c : cases) EXPECT_EQ(ServerStepScreen::keyHint(e, c.verdict), c.want) << toString(c.verdict);
}

}  // namespace
}  // namespace hb::app
