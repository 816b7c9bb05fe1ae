// The preferences window against its model on fakes: the loop is the fake
// one the test advances; Qt draws offscreen.
#include "app/qt/prefs_window.h"
#include "test_application.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "client_fakes.h"

#include "app/core/local_server/model_catalog.h"
#include "app/qt/hotkey_capture_field.h"
#include "app/qt/server_picker_views.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_microphones.h"
#include "app/testing/temp_dir.h"

// Readable failures: gtest finds this by the argument's (global) namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Q_INIT_RESOURCE cannot be used inside a namespace, so the icon resource is registered from this
// global helper. Without it, the tab icons checked below would be null.
static void initPrefsIcons() { Q_INIT_RESOURCE(icons); }

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;
using Card = ServerPickerModel::CardChoice;
using Phase = ServerPickerModel::Phase;
using Left = ServerPickerFooterModel::Left;

// Each test gets a fresh AppState and PrefsWindow over the fakes. The window also counts uninstall
// requests and closes through the callbacks it is given.
class PrefsWindowTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  static void SetUpTestSuite() {
    qt::ensureTestApplication();
    // The resource is registered once per suite, after the application exists and before any
    // window loads icons.
    initPrefsIcons();
  }

  PrefsWindowTest() {
    // The endpoint path names a file that is never written, so no local server is found.
    // daemonService has to be set before AppState is constructed from these services.
    AppState::Services s = services(dir_.file("config.json"), dir_.file("no-endpoint"));
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(s);
    window_ = std::make_unique<PrefsWindow>(
        PrefsModel::Env{*app_, loop_, login_, [this] { ++uninstalls_; }, {}, [] { return true; }}, coordinator_);
    window_->onClosed = [this] { ++closes_; };
  }

  // Three rounds let work that bounces between the loop and Qt settle down. The explicit
  // DeferredDelete pass makes widgets removed with deleteLater, such as a picker replaced by the
  // summary, actually go away. The expired weak_ptr check later relies on that.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop_.runPending();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Keyboard tests need the window active: without it, focus changes and Tab presses do not reach
  // the widgets.
  void showActive(std::optional<PrefsTab> tab) {
    window_->show(tab);
    QApplication::setActiveWindow(window_.get());
    // ASSERT inside a void helper only leaves the helper. A failed activation is still recorded,
    // but the calling test goes on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    settle();
  }
  // Tab from the tab bar until the focus comes back to it; the accessible
  // names (or, for the tab bar, its current tab's text) met on the way.
  QStringList tabRound() {
    // The walk starts on the tab bar. For the bar itself it records the current tab's text instead
    // of an accessible name, and it stops after 20 presses if the focus never returns.
    QTabBar* bar = window_->tabs()->tabBar();
    bar->setFocus();
    QStringList names;
    for (int i = 0; i < 20; ++i) {
      QWidget* w = QApplication::focusWidget();
      if (!w) break;
      names << (w == bar ? bar->tabText(bar->currentIndex()) : w->accessibleName());
      QTest::keyClick(w, Qt::Key_Tab);
      if (QApplication::focusWidget() == bar) break;
    }
    return names;
  }
  void setMode(const ServerMode& mode) {
    // The mode is copied into the lambda and written through updateConfig; settle then lets the
    // window react to the new configuration.
    app_->updateConfig([mode](Config& c) { c.serverMode = mode; });
    settle();
  }

  testing::TempDir dir_;
  testing::FakeDaemonService daemon_;
  testing::FakeLoginItem login_;
  testing::FakeKeyEventSource keys_;
  // coordinator_ is declared after keys_, so it is built with a fake key source that already
  // exists.
  HotkeyCaptureCoordinator coordinator_{keys_};
  std::unique_ptr<AppState> app_;
  // window_ is declared after app_, so it is destroyed first; the window refers to *app_ through
  // its Env.
  std::unique_ptr<PrefsWindow> window_;
  int uninstalls_ = 0;
  int closes_ = 0;
};

TEST_F(PrefsWindowTest, TabsFollowShowAndTheUsersChoice) {
  EXPECT_EQ(window_->windowTitle(), "HushBeacon");
  EXPECT_EQ(window_->size(), QSize(580, 400));
  QTabWidget* tabs = window_->tabs();
  // Five panes, each with a non-null icon, which needs the resource registered in SetUpTestSuite.
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_EQ(tabs->tabText(0), "Server");
  EXPECT_EQ(tabs->tabText(1), "Hotkey");
  EXPECT_EQ(tabs->tabText(2), "Audio");
  EXPECT_EQ(tabs->tabText(3), "Text");
  EXPECT_EQ(tabs->tabText(4), "General");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tabs->tabIcon(i).isNull()) << i;

  showActive(std::nullopt);
  EXPECT_EQ(tabs->currentIndex(), 0);
  // The click lands at the centre of tab 1's rectangle, as a user's click would. The model's tab
  // follows the widget.
  QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
  EXPECT_EQ(window_->model().tab(), PrefsTab::hotkey);

  // Closing hides the window and keeps it; "Preferences…" brings back the hotkey tab.
  window_->close();
  settle();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->model().visible());
  EXPECT_EQ(closes_, 1);
  // Showing with no tab requested reopens on the last tab, which is Hotkey (index 1).
  showActive(std::nullopt);
  EXPECT_EQ(tabs->currentIndex(), 1);
  // A request for the server pane switches.
  showActive(PrefsTab::server);
  EXPECT_EQ(tabs->currentIndex(), 0);
  // Showing the server pane also turns the model's refresh on.
  EXPECT_TRUE(window_->model().refreshRunning());
}

TEST_F(PrefsWindowTest, UnconfiguredPickerHasNoCancelAndACommitShowsTheSummary) {
  showActive(PrefsTab::server);
  ServerPickerEditingView* picker = window_->picker();
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(picker->isVisible());
  // With no server configured, the picker's left button must be neither Cancel nor Finish later,
  // so there is nothing to back out to.
  EXPECT_NE(ServerPickerFooterModel::left(picker->model()), Left::cancel);
  EXPECT_NE(ServerPickerFooterModel::left(picker->model()), Left::finishLater);

  // The daemon reports that it needs approval before the commit, so the summary that replaces the
  // picker opens in that state.
  daemon_.current = ServiceStatus::requiresApproval;
  QTest::mouseClick(picker->stepView()->card(Card::local), Qt::LeftButton);
  QTest::mouseClick(picker->footer()->forwardButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(app_->config().serverMode, ServerMode::local());
  EXPECT_EQ(window_->picker(), nullptr);
  EXPECT_TRUE(window_->summary()->isVisible());
  EXPECT_EQ(window_->heroTitle()->text(), "Awaiting approval");
  EXPECT_EQ(window_->heroSubtitle()->text(), "On this computer");
  EXPECT_TRUE(window_->approvalRow()->isVisible());
  EXPECT_EQ(window_->approveButton()->text(), "Approve");
  // Once approved, the next tick shows it.
  daemon_.current = ServiceStatus::notRegistered;
  // The status is read again on a one-second tick, so moving the fake clock by 1s shows the
  // daemon's new state and hides the approval row.
  loop_.advance(1s);
  settle();
  EXPECT_EQ(window_->heroTitle()->text(), "Starting server\u2026");
  EXPECT_FALSE(window_->approvalRow()->isVisible());
}

TEST_F(PrefsWindowTest, ChangeThenCancelReturnsAndTheNextChangeIsAFreshPicker) {
  setMode(ServerMode::manualRemote("box.lan", 443, "https"));
  showActive(PrefsTab::server);
  EXPECT_EQ(window_->heroTitle()->text(), "Ready to transcribe");
  EXPECT_EQ(window_->heroSubtitle()->text(), "Connected to https://box.lan:443");
  // The HTTPS endpoint has no route. Running the background check turns "Ready to transcribe" into
  // "Not connected" on the summary.
  background_.runAll();  // nothing answers there
  settle();
  EXPECT_EQ(window_->heroTitle()->text(), "Not connected");
  EXPECT_EQ(window_->heroSubtitle()->text(), "Attempting to reach https://box.lan:443");

  QTest::mouseClick(window_->changeButton(), Qt::LeftButton);
  settle();
  ServerPickerEditingView* first = window_->picker();
  ASSERT_NE(first, nullptr);
  // With a server already configured, Change opens a picker whose left button is Cancel.
  EXPECT_EQ(ServerPickerFooterModel::left(first->model()), Left::cancel);
  // An edit left half-way: the list, then Cancel (from the cards, where it shows).
  first->model().setPhase(Phase::remoteList);
  settle();
  // A weak reference to the first picker's model is kept, to prove later that the model was freed
  // rather than reused.
  std::weak_ptr<ServerPickerModel> oldModel = first->model().weak_from_this();
  QTest::mouseClick(first->footer()->leftButton(), Qt::LeftButton);  // Back to the cards
  settle();
  ASSERT_EQ(ServerPickerFooterModel::left(first->model()), Left::cancel);
  // A card choice made just before Cancel must not reach the configuration; the saved mode below
  // stays the HTTPS remote.
  first->model().setCardSelection(Card::network);
  QTest::mouseClick(first->footer()->leftButton(), Qt::LeftButton);  // Cancel
  settle();
  EXPECT_EQ(window_->picker(), nullptr);
  EXPECT_TRUE(window_->summary()->isVisible());
  EXPECT_EQ(app_->config().serverMode, ServerMode::manualRemote("box.lan", 443, "https"));

  // The next edit starts over: the earlier picker's model went with it.
  QTest::mouseClick(window_->changeButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(window_->picker(), nullptr);
  // The old model has expired and the new picker starts on the cards, so nothing of the cancelled
  // edit carries over.
  EXPECT_TRUE(oldModel.expired());
  EXPECT_EQ(window_->picker()->model().phase(), Phase::cards);
  EXPECT_EQ(window_->picker()->model().phase(), Phase::cards);
}

// The preferences window is no dialogue: Return on the picker's card must
// press its forward button all the same (here it commits this computer).
TEST_F(PrefsWindowTest, ReturnOnThePickerPressesItsForwardButton) {
  showActive(PrefsTab::server);
  ServerPickerEditingView* picker = window_->picker();
  ASSERT_NE(picker, nullptr);
  QWidget* local = picker->stepView()->card(Card::local);
  local->setFocus();
  // The key goes to the focused local card. The forward button commits local at once, and the
  // summary replaces the picker.
  QTest::keyClick(local, Qt::Key_Return);
  settle();
  EXPECT_EQ(app_->config().serverMode, ServerMode::local());
  EXPECT_EQ(window_->picker(), nullptr);
  EXPECT_TRUE(window_->summary()->isVisible());

  // From the list with no server chosen, Connect is disabled: Return does nothing.
  QTest::mouseClick(window_->changeButton(), Qt::LeftButton);
  settle();
  picker = window_->picker();
  ASSERT_NE(picker, nullptr);
  picker->model().setPhase(Phase::remoteList);
  settle();
  picker->stepView()->enterAnotherButton()->setFocus();
  // Return here neither changes the phase nor commits anything, so the saved mode stays the local
  // one from above.
  QTest::keyClick(picker->stepView()->enterAnotherButton(), Qt::Key_Return);
  settle();
  EXPECT_EQ(picker->model().phase(), Phase::remoteList);
  EXPECT_EQ(app_->config().serverMode, ServerMode::local());
}

// A discovered server's name comes from the LAN: the summary shows it as written.
TEST_F(PrefsWindowTest, TheSummaryShowsAServerNameFromTheLanAsPlainText) {
  // The server name carries markup. The subtitle must show the tags as written, and both hero
  // labels must be plain text.
  setMode(ServerMode::discoveredRemote("<b>Studio</b>", "studio.local", 8000));
  showActive(PrefsTab::server);
  EXPECT_TRUE(window_->heroSubtitle()->text().contains(QStringLiteral("<b>Studio</b>")))
      << window_->heroSubtitle()->text().toStdString();
  EXPECT_EQ(window_->heroSubtitle()->textFormat(), Qt::PlainText);
  EXPECT_EQ(window_->heroTitle()->textFormat(), Qt::PlainText);
}

TEST_F(PrefsWindowTest, TheLocalServersModelChoiceListsTheModelsAndTakesTheUsersPick) {
  setMode(ServerMode::manualRemote("box.lan", 8000));
  showActive(PrefsTab::server);
  // With a remote mode, the model row is hidden.
  EXPECT_FALSE(window_->modelRow()->isVisible()) << "a remote server's model is not ours to choose";

  setMode(ServerMode::local());
  settle();
  ASSERT_TRUE(window_->modelRow()->isVisible());
  QComboBox* models = window_->models();
  // The list holds one entry per known model. Each entry reads "name: size, languages", and the
  // recommended model is marked and selected by default.
  ASSERT_EQ(models->count(), static_cast<int>(knownModels().size()));
  EXPECT_EQ(models->currentData().toString(), QStringLiteral("large-v3-turbo"));
  EXPECT_EQ(models->currentText(), QStringLiteral("large-v3-turbo: 1.62 GB, 99 languages (recommended)"));
  EXPECT_EQ(models->itemText(models->findData(QStringLiteral("base.en"))),
            QStringLiteral("base.en: 148.0 MB, English"));
  EXPECT_FALSE(window_->modelStatus()->isVisible());

  // Nothing installed yet: the pick is what the download fetches.
  models->setCurrentIndex(models->findData(QStringLiteral("small.en")));
  // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the signal
  // is emitted by hand. With nothing installed, the pick becomes the file the downloader fetches.
  Q_EMIT models->activated(models->currentIndex());
  settle();
  EXPECT_EQ(app_->modelDownloader().modelFile(), "ggml-small.en.bin");
  EXPECT_EQ(models->currentData().toString(), QStringLiteral("small.en"));
}

TEST_F(PrefsWindowTest, HotkeyFieldsShowAndSaveTheConfiguration) {
  app_->updateConfig([](Config& c) {
    c.hotkey = "ctrl+alt+space";
    // The toggle hotkey starts empty, so its field reads "Click to set" before the capture.
    c.toggleHotkey = "";
  });
  showActive(PrefsTab::hotkey);
  HotkeyCaptureField* hold = window_->holdRow()->field();
  EXPECT_EQ(hold->accessibleName(), "Hold to dictate: Ctrl+Alt+Space");
  QTest::mouseClick(window_->toggleRow()->field(), Qt::LeftButton);
  EXPECT_TRUE(keys_.emit(MonitorScope::local, {KeyEventKind::keyDown, 40, Modifier::kControl | Modifier::kOption}));
  EXPECT_EQ(app_->config().toggleHotkey, "ctrl+alt+k");
  // The recorded key is in the in-memory configuration and is also written to disk at once, as the
  // reload from config.json shows.
  EXPECT_EQ(Config::load(dir_.file("config.json")).toggleHotkey, "ctrl+alt+k");
  EXPECT_EQ(window_->toggleRow()->field()->accessibleName(), "Press to toggle: Ctrl+Alt+K");
}

TEST_F(PrefsWindowTest, OptionalHotkeyRowsSaveTheirOwnMembersAndMayBeCleared) {
  showActive(PrefsTab::hotkey);
  ASSERT_NE(window_->pasteLastRow(), nullptr);
  ASSERT_NE(window_->undoRow(), nullptr);
  EXPECT_EQ(window_->pasteLastRow()->field()->accessibleName(), "Paste last dictation: Click to set");
  QTest::mouseClick(window_->pasteLastRow()->field(), Qt::LeftButton);
  // Each optional row writes only its own member; the saved hold and toggle hotkeys stay as they
  // were.
  EXPECT_TRUE(keys_.emit(MonitorScope::local, {KeyEventKind::keyDown, 9, Modifier::kControl | Modifier::kOption}));
  QTest::mouseClick(window_->undoRow()->field(), Qt::LeftButton);
  EXPECT_TRUE(keys_.emit(MonitorScope::local, {KeyEventKind::keyDown, 6, Modifier::kControl | Modifier::kOption}));
  Config saved = Config::load(dir_.file("config.json"));
  EXPECT_EQ(saved.pasteLastHotkey, "ctrl+alt+v");
  EXPECT_EQ(saved.undoHotkey, "ctrl+alt+z");
  EXPECT_EQ(saved.hotkey, "ctrl+alt+space");
  EXPECT_EQ(saved.toggleHotkey, "");

  // Delete while recording clears an optional row.
  QTest::mouseClick(window_->undoRow()->field(), Qt::LeftButton);
  // Backspace while recording an optional row clears its hotkey to empty, and the field goes back
  // to "Click to set".
  EXPECT_TRUE(keys_.emit(MonitorScope::local, {KeyEventKind::keyDown, Key::kBackspace, 0}));
  EXPECT_EQ(Config::load(dir_.file("config.json")).undoHotkey, "");
  EXPECT_EQ(window_->undoRow()->field()->accessibleName(), "Undo last dictation: Click to set");
}

TEST_F(PrefsWindowTest, TextPaneWritesTheConfigurationOnEdit) {
  int historyOpened = 0;
  // The fixture's window is dropped and rebuilt with an openHistory callback. This Env leaves the
  // uninstall callback empty.
  window_.reset();
  PrefsModel::Env env{*app_, loop_, login_, {}, {}, [] { return true; }};
  env.openHistory = [&historyOpened] { ++historyOpened; };
  window_ = std::make_unique<PrefsWindow>(env, coordinator_);
  showActive(PrefsTab::text);

  QComboBox* languages = window_->languageList();
  // 101 entries: "Automatic" first, then the languages by their own names, with the English name
  // as each entry's tooltip.
  ASSERT_EQ(languages->count(), 101);
  EXPECT_EQ(languages->itemText(0), "Automatic");
  EXPECT_EQ(languages->currentIndex(), 0);
  EXPECT_EQ(languages->itemText(3), "Deutsch");
  EXPECT_EQ(languages->itemData(3, Qt::ToolTipRole).toString(), "German");
  languages->setFocus();
  // Down from index 0 selects index 1, "en". The choice is saved to memory and to disk without
  // waiting.
  QTest::keyClick(languages, Qt::Key_Down);  // from Automatic to the first language
  EXPECT_EQ(app_->config().language, "en");
  EXPECT_EQ(Config::load(dir_.file("config.json")).language, "en");

  QPlainTextEdit* box = window_->vocabularyBox();
  box->setFocus();
  QTest::keyClicks(box, "Siobhan, Kubernetes");
  // Typing alone writes nothing. The vocabulary is saved only after kVocabularyDelay has passed on
  // the fake clock.
  EXPECT_EQ(app_->config().vocabulary, "") << "not at every key";
  loop_.advance(PrefsModel::kVocabularyDelay);
  EXPECT_EQ(Config::load(dir_.file("config.json")).vocabulary, "Siobhan, Kubernetes");
  EXPECT_FALSE(window_->vocabularyNote()->isVisible());

  // 900 characters exceed the limit, so the "Too long" note appears. The same text is set as the
  // box's accessible description.
  box->setPlainText(QString(900, QLatin1Char('y')));
  settle();
  EXPECT_TRUE(window_->vocabularyNote()->isVisible());
  EXPECT_TRUE(window_->vocabularyNote()->text().startsWith("Too long"))
      << window_->vocabularyNote()->text().toStdString();
  EXPECT_EQ(window_->vocabularyBox()->accessibleDescription(), window_->vocabularyNote()->text())
      << "a screen reader hears the note with the box";
  // Moving focus out of the box writes the whole text at once, without waiting for the delay.
  window_->retentionList()->setFocus();  // leaving the box writes at once
  EXPECT_EQ(app_->config().vocabulary, std::string(900, 'y'));

  // End selects the last retention entry, which is none, and that is saved to disk.
  QTest::keyClick(window_->retentionList(), Qt::Key_End);
  EXPECT_EQ(Config::load(dir_.file("config.json")).historyRetention, HistoryRetention::none);
  QTest::mouseClick(window_->historyButton(), Qt::LeftButton);
  EXPECT_EQ(historyOpened, 1);
}

TEST_F(PrefsWindowTest, HotkeyPaneNamesTheSessionsBackendsOnlyWhenGiven) {
  showActive(PrefsTab::hotkey);
  // With no note in the Env, the hotkey pane creates no note label at all.
  EXPECT_EQ(window_->backendNote(), nullptr) << "X11: the keys below are all there is";

  const std::string note = "The hotkeys come from your compositor's key bindings.";
  // The note is given as the Env's seventh field. It shows as written and is also the label's
  // accessible name.
  PrefsWindow wayland(PrefsModel::Env{*app_, loop_, login_, [] {}, {}, [] { return true; }, note}, coordinator_);
  wayland.show(PrefsTab::hotkey);
  settle();
  ASSERT_NE(wayland.backendNote(), nullptr);
  EXPECT_TRUE(wayland.backendNote()->isVisible());
  EXPECT_EQ(wayland.backendNote()->text().toStdString(), note);
  EXPECT_EQ(wayland.backendNote()->accessibleName().toStdString(), note);
  wayland.close();
  settle();
}

TEST_F(PrefsWindowTest, LaunchAtLoginRefusedTurnsTheSwitchBackAndUninstallHandsOver) {
  // While fail is set, registering for launch at login fails. The switch must go back off and the
  // configuration must stay false.
  login_.fail = true;
  showActive(PrefsTab::general);
  QCheckBox* sw = window_->launchAtLoginSwitch();
  // The click is aimed at x=8, which is on the check box itself; the centre of a wide row could
  // miss the box.
  const QPoint onBox(8, sw->height() / 2);  // the box itself: the row is wider than its text
  EXPECT_FALSE(sw->isChecked());
  QTest::mouseClick(sw, Qt::LeftButton, {}, onBox);
  settle();
  EXPECT_FALSE(sw->isChecked());
  EXPECT_FALSE(app_->config().launchAtLogin);
  // Only one register call was made, and no unregister followed the failure.
  EXPECT_EQ(login_.calls, std::vector<std::string>{"register"});

  login_.fail = false;
  QTest::mouseClick(sw, Qt::LeftButton, {}, onBox);
  settle();
  EXPECT_TRUE(sw->isChecked());
  EXPECT_TRUE(app_->config().launchAtLogin);

  // Uninstall hands over to the callback given in the Env, which counts it.
  QTest::mouseClick(window_->uninstallButton(), Qt::LeftButton);
  EXPECT_EQ(uninstalls_, 1);
}

TEST_F(PrefsWindowTest, TabReachesEveryControlOfEachPane) {
  setMode(ServerMode::local());
  // Local mode while approval is pending puts the Approve button into the server pane's tab chain.
  daemon_.current = ServiceStatus::requiresApproval;
  showActive(PrefsTab::server);
  EXPECT_EQ(tabRound(), (QStringList{"Server", "Approve the background server", "Model of the local server",
                                     "Change the transcription server"}));
  showActive(PrefsTab::hotkey);
  EXPECT_EQ(tabRound(), (QStringList{"Hotkey", "Hold to dictate: Ctrl+Alt+Space", "Press to toggle: Click to set",
                                     "Paste last dictation: Click to set", "Undo last dictation: Click to set"}));
  showActive(PrefsTab::audio);
  EXPECT_EQ(tabRound(), (QStringList{"Audio", "Microphone", "Play a sound when recording starts and stops"}));
  showActive(PrefsTab::text);
  EXPECT_EQ(tabRound(),
            (QStringList{"Text", "Language", "Vocabulary", "Dictation history", "Open the dictation history"}));
  showActive(PrefsTab::general);
  // Each pane's chain starts from its tab and lists every enabled control of that pane in order.
  EXPECT_EQ(tabRound(), (QStringList{"General", "Launch at login", "Uninstall HushBeacon"}));
}

// The audio pane over a sound server with two microphones and a monitor.
TEST_F(PrefsWindowTest, AudioPaneListsChoosesMetersAndSwitchesCues) {
  testing::FakeMicrophones sources;
  sources.set({{"builtin", "Built-in Audio", true, false},
               {"builtin.monitor", "Monitor of Built-in Audio", false, true},
               {"usb", "USB Headset", false, false}});
  testing::FakeAudioInput meter;
  window_.reset();
  // The window is destroyed before app_, since the window refers to *app_. Then AppState is
  // rebuilt with the fake microphone list.
  app_.reset();
  AppState::Services s = services(dir_.file("config.json"), dir_.file("no-endpoint"));
  s.microphones = &sources;
  app_ = std::make_unique<AppState>(s);
  PrefsModel::Env env{*app_, loop_, login_, {}, {}, [] { return true; }};
  // The meter is a local of this test, so the window that holds its address is reset at the end of
  // the test, before the meter goes out of scope.
  env.meter = &meter;
  window_ = std::make_unique<PrefsWindow>(env, coordinator_);

  showActive(PrefsTab::audio);
  QComboBox* list = window_->microphoneList();
  ASSERT_EQ(list->count(), 3);
  // The monitor source is left out of the list. The first entry names Built-in Audio as the system
  // default, and it is selected while no microphone is configured.
  EXPECT_EQ(list->itemText(0), "System default (Built-in Audio)");
  EXPECT_EQ(list->itemText(1), "Built-in Audio");
  EXPECT_EQ(list->itemText(2), "USB Headset");
  EXPECT_EQ(list->currentIndex(), 0);
  EXPECT_TRUE(meter.running()) << "the meter listens while the pane shows";

  list->setFocus();
  // End selects the last entry, "usb". The configuration and the meter's source both switch to it.
  QTest::keyClick(list, Qt::Key_End);  // the last entry, as a keyboard user picks it
  settle();
  EXPECT_EQ(app_->config().microphone, "usb");
  EXPECT_EQ(meter.source(), "usb");

  ASSERT_TRUE(meter.deliver(std::vector<float>{0.5f, 0.5f}));
  loop_.advance(PrefsModel::kMeterPeriod);
  // The bar shows levelFraction of the delivered peak, scaled to 0–100 and rounded: for 0.5 this
  // is above 80.
  EXPECT_EQ(window_->levelMeter()->value(), static_cast<int>(std::lround(PrefsModel::levelFraction(0.5f) * 100)));
  EXPECT_GT(window_->levelMeter()->value(), 80);

  // The USB source disappears. Its entry stays, marked "(not connected)", and remains selected, so
  // the list keeps three entries.
  sources.set({{"builtin", "Built-in Audio", true, false}});
  settle();
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->itemText(2), "USB Headset (not connected)");
  EXPECT_EQ(list->currentIndex(), 2);

  QCheckBox* cues = window_->soundCuesSwitch();
  EXPECT_TRUE(cues->isChecked());
  QTest::mouseClick(cues, Qt::LeftButton);
  // Sound cues start on; the click turns them off in the configuration.
  EXPECT_FALSE(app_->config().soundCues);

  showActive(PrefsTab::general);
  // Leaving the audio pane stops the meter and resets the bar to 0.
  EXPECT_FALSE(meter.running()) << "no microphone open once the pane is left";
  EXPECT_EQ(window_->levelMeter()->value(), 0);
  // The window goes first, then app_, while sources and meter, which both hold addresses the
  // window and app_ use, still exist.
  window_.reset();
  app_.reset();
}

}  // namespace
}  // namespace hb::app::qt
