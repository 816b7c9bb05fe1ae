// The server picker's widgets and the hotkey field, offscreen, over the core's
// view models on the fake main loop: what the user does reaches the model,
// and what the model says is what the widgets show.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include "client_fakes.h"
#include "test_application.h"

#include "app/qt/hotkey_capture_field.h"
#include "app/qt/server_picker_views.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

// Readable failures: gtest finds this by the argument's (global) namespace.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;
using Phase = ServerPickerModel::Phase;
using Card = ServerPickerModel::CardChoice;

// Each test builds the picker's model and widgets over one AppState. The ClientFakes base provides
// the fake loop, background runner, HTTP, clock and the other services. Because it is a base
// class, all of these exist before any member below is built.
class PickerWidgetsTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // A QApplication must exist before any QWidget is created, so the offscreen application is made
  // once for the whole suite.
  static void SetUpTestSuite() { qt::ensureTestApplication(); }

  // app_ is handed paths inside dir_ and the addresses of browser_ and host_. Those members are
  // declared above app_, so they are built first and destroyed last; reordering the fields would
  // give AppState objects that do not exist yet.
  PickerWidgetsTest()
      : app_(AppState::Services{loop_, background_, http_, log_, clock_, audio_, resamplers_, paster_,
                                dir_.file("config.json"), dir_.file("no-endpoint"), &browser_, &host_}) {}

  // The core's turn, then Qt's.
  void settle() {
    // The loop goes first so that model changes posted to it land before Qt delivers the widget
    // events that redraw from them. Swapped, a view update queued by the loop would wait until the
    // next settle.
    loop_.runPending();
    QCoreApplication::processEvents();
  }
  // Runs whatever the model handed to the background runner, such as an address check. The result
  // is then posted back through the loop, which settle delivers.
  void finishResolution() {
    background_.runAll();
    settle();
  }
  // Every service is reported as resolved before a single settle, so the rows are read only after
  // all of them have reached the model.
  void discover(const std::vector<BrowsedService>& services) {
    for (const auto& s : services) browser_.resolved(s);
    settle();
  }
  // A window holding the first-run arrangement: the step view over a footer.
  QWidget* firstRunWindow(const std::shared_ptr<ServerPickerModel>& model) {
    // Assigning window_ destroys any earlier window, and with it the views parented to it. step_
    // and footer_ point into this window and are valid only while window_ holds it.
    window_ = std::make_unique<QWidget>();
    step_ = new ServerStepView(
        model, app_, loop_, [] { return false; }, window_.get());
    footer_ = new ServerPickerFooter(model, loop_, window_.get());
    auto* l = new QVBoxLayout(window_.get());
    l->addWidget(step_, 1);
    l->addWidget(footer_);
    window_->resize(720, 420);
    // The window is shown and then settled so that the views have applied the model's first state
    // before a test reads them.
    window_->show();
    settle();
    return window_.get();
  }
  // Tab from the focused control until the focus comes back round; the
  // accessible names met on the way.
  static QStringList tabRound(QWidget* window) {
    // A name is recorded before each Tab press, so the starting control comes first and is not
    // repeated at the end. The loop stops at 30 presses if the focus never comes back, and stops
    // early if no widget has focus.
    QStringList names;
    QWidget* first = QApplication::focusWidget();
    for (int i = 0; i < 30; ++i) {
      QWidget* w = QApplication::focusWidget();
      if (!w) break;
      names << w->accessibleName();
      QTest::keyClick(w, Qt::Key_Tab);
      if (QApplication::focusWidget() == first) break;
    }
    (void)window;
    return names;
  }

  testing::TempDir dir_;
  testing::FakeServiceBrowser browser_;
  testing::FakeHostFacts host_;
  AppState app_;
  // The window owns every view made in firstRunWindow; resetting it deletes them.
  std::unique_ptr<QWidget> window_;
  ServerStepView* step_ = nullptr;
  ServerPickerFooter* footer_ = nullptr;
};

TEST_F(PickerWidgetsTest, CardsRowsAndTheFooterFollowTheModel) {
  host_.brand = "Apple M3 Pro";  // estimate 15
  // The model starts on the card phase, and showing the step view starts the fake browser
  // searching.
  auto model = ServerPickerModel::create(app_, true, false, [] {});
  firstRunWindow(model);
  EXPECT_TRUE(browser_.searching());
  EXPECT_EQ(footer_->leftButton()->text(), "Finish later");
  EXPECT_EQ(footer_->forwardButton()->text(), "Next \u2192");
  EXPECT_TRUE(footer_->forwardButton()->isEnabled());

  QTest::mouseClick(step_->card(Card::network), Qt::LeftButton);
  EXPECT_EQ(model->cardSelection(), Card::network);
  EXPECT_EQ(model->phase(), Phase::cards);  // a card chooses, it does not advance
  settle();
  // The accessible name and description are read only after settle, because the view's refresh
  // reaches it through the loop.
  EXPECT_TRUE(step_->card(Card::network)->accessibleName().startsWith("On the network: "));
  EXPECT_EQ(step_->card(Card::network)->accessibleDescription(), "selected");
  // Left arrow moves to the other card and chooses it; right comes back.
  step_->card(Card::network)->setFocus();
  // The card needs focus first, since QTest sends the key to the widget and the arrow handling
  // follows the focused card.
  QTest::keyClick(step_->card(Card::network), Qt::Key_Left);
  EXPECT_EQ(model->cardSelection(), Card::local);
  QTest::keyClick(step_->card(Card::local), Qt::Key_Right);
  EXPECT_EQ(model->cardSelection(), Card::network);

  // With the network card chosen, the forward button moves to the remote list. That list is page 1
  // of the step view's stack.
  QTest::mouseClick(footer_->forwardButton(), Qt::LeftButton);
  EXPECT_EQ(model->phase(), Phase::remoteList);
  settle();
  EXPECT_EQ(step_->pages()->currentIndex(), 1);
  EXPECT_EQ(footer_->leftButton()->text(), "Back");
  EXPECT_FALSE(footer_->forwardButton()->isEnabled());  // no row chosen yet
  EXPECT_TRUE(step_->rowButtons().empty());

  // txtRecord builds the TXT entries. "Fast" carries no cpu key, so its row names no processor and
  // goes straight from address to speed.
  discover({BrowsedService{"Fast", "fast.local.", 8000, testing::txtRecord({"rtf=20"})},
            BrowsedService{"Slow", "slow.local.", 8001, testing::txtRecord({"rtf=12", "cpu=Intel N100"})}});
  auto rows = step_->rowButtons();
  ASSERT_EQ(rows.size(), 2u);
  // This computer's estimate is 15, set above. Fast's rtf=20 is over it and reads "Faster"; Slow's
  // rtf=12 is under it and reads "Slower". The host's trailing dot is dropped in the shown
  // address.
  EXPECT_EQ(rows[0]->accessibleName(), "Fast, fast.local:8000, Faster than this computer");
  EXPECT_EQ(rows[1]->accessibleName(), "Slow, slow.local:8001, Intel N100, Slower than this computer");
  QTest::mouseClick(rows[1], Qt::LeftButton);
  // The list selection is keyed as "name|host:port", with the host already stripped of its
  // trailing dot.
  EXPECT_EQ(model->listSelection(), "Slow|slow.local:8001");
  settle();
  EXPECT_TRUE(footer_->forwardButton()->isEnabled());
  QTest::mouseClick(footer_->forwardButton(), Qt::LeftButton);
  // One press of forward with a row chosen commits once. The saved mode names the host without the
  // trailing dot.
  EXPECT_EQ(model->commitTick(), 1);
  EXPECT_EQ(app_.config().serverMode, ServerMode::discoveredRemote("Slow", "slow.local", 8001));

  // Destroying the window deletes the step view with it, and the browser is expected to stop
  // searching as a result.
  window_.reset();  // the view went away: the search stops
  EXPECT_FALSE(browser_.searching());
}

// In a dialogue the forward button is the default: Return on a card chooses
// it and goes on, Space only chooses.
TEST_F(PickerWidgetsTest, ReturnOnACardChoosesAndGoesForward) {
  // Same arrangement as firstRunWindow, but inside a QDialog, so that the footer's forward button
  // can act as the dialogue's default button.
  auto model = ServerPickerModel::create(app_, true, false, [] {});
  QDialog dialog;
  auto* step = new ServerStepView(
      model, app_, loop_, [] { return false; }, &dialog);
  auto* footer = new ServerPickerFooter(model, loop_, &dialog);
  auto* l = new QVBoxLayout(&dialog);
  l->addWidget(step, 1);
  l->addWidget(footer);
  dialog.resize(620, 440);
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  // Return only reaches the default button once the dialogue is the active window, so the test
  // waits for activation before sending keys.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  settle();
  step->card(Card::network)->setFocus();
  QTest::keyClick(step->card(Card::network), Qt::Key_Space);
  EXPECT_EQ(model->cardSelection(), Card::network);
  EXPECT_EQ(model->phase(), Phase::cards);
  step->card(Card::local)->setFocus();
  // On the local card, forward commits at once instead of moving to a list. That is why one Return
  // both selects the card and leaves commitTick at 1.
  QTest::keyClick(step->card(Card::local), Qt::Key_Return);
  EXPECT_EQ(model->cardSelection(), Card::local);
  EXPECT_EQ(model->commitTick(), 1);  // forward on the local card commits it
  EXPECT_EQ(app_.config().serverMode, ServerMode::local());
}

// A name or processor label from the LAN is shown as written: markup in it
// must not restyle the row (nor its tooltip) into something it is not.
TEST_F(PickerWidgetsTest, NamesAndProcessorsFromTheLanShowAsPlainText) {
  auto model = ServerPickerModel::create(app_, true, false, [] {});
  // The phase is set before the window is built, so the step view opens straight on the list page.
  model->setPhase(Phase::remoteList);
  firstRunWindow(model);
  const QString name = QStringLiteral("<b>Your server</b>");
  const QString cpu = QStringLiteral("<i>N100</i>");
  discover({BrowsedService{name.toStdString(), "studio.local.", 8000,
                           testing::txtRecord({"rtf=20", "cpu=" + cpu.toStdString()})}});
  auto rows = step_->rowButtons();
  ASSERT_EQ(rows.size(), 1u);
  QStringList shown;
  // Only labels whose text holds '<' are checked, which are the ones showing the raw name or
  // processor. Each of them must be plain text so Qt does not render the tags.
  for (QLabel* l : rows[0]->findChildren<QLabel*>()) {
    if (!l->text().contains('<')) continue;
    shown << l->text();
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
  }
  // Both strings must appear verbatim, tags included, in some label of the row.
  EXPECT_TRUE(shown.contains(name)) << shown.join("|").toStdString();
  EXPECT_TRUE(shown.contains(cpu)) << shown.join("|").toStdString();
  // Every label with a non-empty tooltip must render, when parsed as HTML, to exactly the cpu
  // string. So the tooltip has to keep the tags literal, and any other tooltip on the row would
  // fail this check.
  for (QLabel* l : rows[0]->findChildren<QLabel*>()) {
    if (l->toolTip().isEmpty()) continue;
    QTextDocument tip;
    tip.setHtml(l->toolTip());  // how a tooltip that looks like markup is drawn
    EXPECT_EQ(tip.toPlainText(), cpu);
  }
}

TEST_F(PickerWidgetsTest, AGpuTakesALineOfItsOwnWithTheProcessorBeside) {
  auto model = ServerPickerModel::create(app_, true, false, [] {});
  model->setPhase(Phase::remoteList);
  firstRunWindow(model);
  discover({BrowsedService{"Studio", "studio.local.", 8000,
                           testing::txtRecord({"rtf=40", "cpu=Intel N100", "gpu=Radeon 780M"})},
            BrowsedService{"Attic", "attic.local.", 8001, testing::txtRecord({"rtf=9", "cpu=Core i5"})}});
  auto rows = step_->rowButtons();
  ASSERT_EQ(rows.size(), 2u);
  // isVisibleTo(row) judges visibility relative to the row, so labels hidden inside it are skipped
  // even though the window is shown. Empty labels are skipped too.
  auto visibleTexts = [](QWidget* row) {
    QStringList out;
    for (QLabel* l : row->findChildren<QLabel*>()) {
      if (l->isVisibleTo(row) && !l->text().isEmpty()) out << l->text();
    }
    return out;
  };
  const QStringList studio = visibleTexts(rows[0]);
  // With a gpu key, the line reads "gpu · cpu". A label holding only the processor must then not
  // be visible, or the processor would show twice.
  EXPECT_TRUE(studio.contains(QStringLiteral("Radeon 780M \u00B7 Intel N100"))) << studio.join("|").toStdString();
  EXPECT_FALSE(studio.contains(QStringLiteral("Intel N100"))) << "the processor is shown once";
  const QStringList attic = visibleTexts(rows[1]);
  // Without a gpu key, the processor stands alone on its line.
  EXPECT_TRUE(attic.contains(QStringLiteral("Core i5"))) << attic.join("|").toStdString();
}

TEST_F(PickerWidgetsTest, TypingAnAddressDrivesTheCheckAndTheStatusFollows) {
  http_.route("GET", "http://box:80/", 200, "whisper.cpp /inference");
  auto model = ServerPickerModel::create(app_, true, false, [] {});
  model->setPhase(Phase::remoteList);
  firstRunWindow(model);
  // "Enter another address" opens page 2 of the stack. Until a check succeeds, the forward button
  // there reads "Connect" and is disabled.
  QTest::mouseClick(step_->enterAnotherButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(step_->pages()->currentIndex(), 2);
  EXPECT_EQ(footer_->forwardButton()->text(), "Connect");
  EXPECT_FALSE(footer_->forwardButton()->isEnabled());

  // Every keystroke updates manualHostPort at once. The check itself waits for a 500 ms pause, so
  // before the clock moves nothing is queued on the background runner and the label stays empty.
  QTest::keyClicks(step_->addressField(), "box:80");
  EXPECT_EQ(model->manualHostPort(), "box:80");
  settle();
  EXPECT_EQ(step_->checkLabel()->text(), "");  // nothing asked before the pause
  EXPECT_EQ(background_.pending(), 0u);
  loop_.advance(500ms);
  settle();
  // The pause has passed and the check is queued, but it has not run, so the label reads
  // "Checking…".
  EXPECT_EQ(step_->checkLabel()->text(), "Checking\u2026");
  finishResolution();
  EXPECT_EQ(step_->checkLabel()->text(), "Connected");
  EXPECT_TRUE(footer_->forwardButton()->isEnabled());

  // The old address is cleared before typing, so the model sees only the new one. A fresh 500 ms
  // pause then starts a new check.
  step_->addressField()->clear();
  QTest::keyClicks(step_->addressField(), "10.9.9.9:9");
  loop_.advance(500ms);
  finishResolution();
  EXPECT_EQ(step_->checkLabel()->text(), "Can't reach that server");
  EXPECT_FALSE(footer_->forwardButton()->isEnabled());

  QTest::mouseClick(footer_->leftButton(), Qt::LeftButton);  // Back: the check stops
  settle();
  EXPECT_EQ(step_->pages()->currentIndex(), 1);
  // Going Back from the address page leaves no check task behind on the model.
  EXPECT_FALSE(model->hasProbeTask());
}

TEST_F(PickerWidgetsTest, CaptureFieldRecordsKeysOfTheLocalPath) {
  testing::FakeKeyEventSource keys;
  // Both fields share one coordinator, which is what lets a click on one field take the recording
  // from the other.
  HotkeyCaptureCoordinator coordinator(keys);
  std::string hold = "ctrl+alt+space", toggle = "ctrl+alt+t";
  // The getter and setter capture the string by reference. hold and toggle are locals of the test,
  // so they outlive the fields parented to window.
  auto bind = [](std::string& s) {
    return app::HotkeyCaptureField::Binding{[&s] { return s; }, [&s](const std::string& v) { s = v; }};
  };
  QWidget window;
  auto* holdField = new HotkeyCaptureField(coordinator, bind(hold), false, "Not set", "Hold-to-talk hotkey", &window);
  auto* toggleField = new HotkeyCaptureField(coordinator, bind(toggle), true, "Not set", "Toggle hotkey", &window);
  auto* l = new QVBoxLayout(&window);
  l->addWidget(holdField);
  l->addWidget(toggleField);
  window.show();
  QCoreApplication::processEvents();
  // The accessible name is the field's label followed by the readable form of the stored hotkey.
  EXPECT_EQ(holdField->accessibleName(), "Hold-to-talk hotkey: Ctrl+Alt+Space");

  QTest::mouseClick(holdField, Qt::LeftButton);
  EXPECT_TRUE(holdField->capturing());
  EXPECT_EQ(holdField->accessibleDescription(), "Press shortcut (Esc to cancel)");
  // Ctrl, Alt, then K, as the key source hands them to our own windows.
  EXPECT_TRUE(keys.emit(MonitorScope::local, {KeyEventKind::flagsChanged, 59, Modifier::kControl}));
  EXPECT_TRUE(keys.emit(MonitorScope::local, {KeyEventKind::flagsChanged, 58, Modifier::kControl | Modifier::kOption}));
  EXPECT_TRUE(holdField->capturing());
  EXPECT_TRUE(keys.emit(MonitorScope::local, {KeyEventKind::keyDown, 40, Modifier::kControl | Modifier::kOption}));
  EXPECT_EQ(hold, "ctrl+alt+k");
  EXPECT_FALSE(holdField->capturing());
  EXPECT_EQ(holdField->accessibleName(), "Hold-to-talk hotkey: Ctrl+Alt+K");

  // Space on the focused field starts a recording; a click on the other one takes it over.
  toggleField->setFocus();
  QTest::keyClick(toggleField, Qt::Key_Space);
  EXPECT_TRUE(toggleField->capturing());
  // The click moves the recording to the hold field and ends the one on the toggle field, so only
  // one field records at a time.
  QTest::mouseClick(holdField, Qt::LeftButton);
  EXPECT_FALSE(toggleField->capturing());
  EXPECT_TRUE(holdField->capturing());
  EXPECT_TRUE(keys.emit(MonitorScope::local, {KeyEventKind::keyDown, 53, 0}));  // Escape
  // Escape cancels: both stored hotkeys are unchanged, and no key monitor is left running.
  EXPECT_EQ(hold, "ctrl+alt+k");
  EXPECT_EQ(toggle, "ctrl+alt+t");
  EXPECT_EQ(keys.liveMonitors(), 0u);

  // Hidden while recording: the recording ends with it.
  QTest::mouseClick(toggleField, Qt::LeftButton);
  // Hiding the window ends the recording without any key event, and the key monitor is released
  // with it.
  window.hide();
  EXPECT_FALSE(toggleField->capturing());
  EXPECT_EQ(keys.liveMonitors(), 0u);
}

TEST_F(PickerWidgetsTest, TabReachesEveryControl) {
  // The local mode is written to the configuration before the editor is built, so the editor
  // starts from that configuration.
  app_.updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  testing::FakeKeyEventSource keys;
  HotkeyCaptureCoordinator coordinator(keys);
  std::string hold = "ctrl+alt+space";
  QWidget window;
  // The field is added above the editor, so Tab goes from it into the editor's controls and back
  // round to it.
  auto* field = new HotkeyCaptureField(coordinator, {[&] { return hold; }, [&](const std::string& v) { hold = v; }},
                                       false, "Not set", "Hold-to-talk hotkey", &window);
  int completions = 0;
  // The completion callback only counts calls; the test later checks that Cancel reaches it
  // exactly once.
  auto* editor = new ServerPickerEditingView(
      app_, loop_, false, true, [&] { ++completions; }, &window);
  auto* l = new QVBoxLayout(&window);
  l->addWidget(field);
  l->addWidget(editor, 1);
  window.resize(720, 480);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  settle();

  field->setFocus();
  // On the cards the chain runs: hotkey field, both cards, the local model list, Cancel, Next.
  // Only enabled controls appear in it.
  EXPECT_EQ(tabRound(&window),
            (QStringList{"Hold-to-talk hotkey: Ctrl+Alt+Space",
                         "On this computer: Transcribe on this computer. 1.6 GB model download.",
                         "On the network: Looking\u2026", "Model of the local server", "Cancel", "Next"}));

  editor->model().setPhase(Phase::remoteList);
  // A service with an empty TXT record gives a row named by name and address only, with no
  // processor or speed part.
  discover({BrowsedService{"Box", "box.local.", 8000, {}}});
  field->setFocus();
  EXPECT_EQ(tabRound(&window), (QStringList{"Hold-to-talk hotkey: Ctrl+Alt+Space", "Box, box.local:8000",
                                            "Enter another address", "Back"}));  // Next: disabled, skipped

  QTest::mouseClick(editor->stepView()->enterAnotherButton(), Qt::LeftButton);
  settle();
  // Opening the address page moves focus into the address field. Connect is disabled until a check
  // succeeds, so it drops out of the chain.
  EXPECT_EQ(QApplication::focusWidget(), editor->stepView()->addressField());
  EXPECT_EQ(tabRound(&window), (QStringList{"Server address", "Back", "Hold-to-talk hotkey: Ctrl+Alt+Space"}));

  // The editor's Cancel ends the dialogue without a change.
  editor->model().setPhase(Phase::cards);
  settle();
  QTest::mouseClick(editor->footer()->leftButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(completions, 1);
  // The mode set at the start of the test is still saved after Cancel.
  EXPECT_EQ(app_.config().serverMode, ServerMode::local());
}

}  // namespace
}  // namespace hb::app::qt
