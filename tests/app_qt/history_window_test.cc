// The history window against its model over a real history file: the loop
// is the fake one the test advances (the paste's wait for the focus runs on
// it); Qt draws offscreen.
#include "app/qt/history_window.h"
#include "test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "client_fakes.h"

#include "app/testing/fake_local_server.h"
#include "app/testing/temp_dir.h"

// Defined in the global namespace next to QString, so gtest finds it through argument-dependent
// lookup and prints QStrings in failure messages as quoted text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Q_INIT_RESOURCE has to be used outside any namespace, which is why this wrapper sits at global
// scope.
static void initHistoryIcons() { Q_INIT_RESOURCE(icons); }

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// A fixed wall-clock time in milliseconds. Every record time is an offset from it, so the
// displayed times do not depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;

DictationRecord said(std::string text, std::int64_t timeMs) {
  DictationRecord r;
  r.timeMs = timeMs;
  r.outcome = DictationRecord::Outcome::pasted;
  r.text = std::move(text);
  r.serverName = "Studio";
  r.stages.capture = microseconds(3'100);
  r.stages.exchange = microseconds(812'000);
  r.stages.paste = microseconds(53'200);
  r.stages.total = microseconds(869'100);
  return r;
}

class HistoryWindowTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  static void SetUpTestSuite() {
    // The application and the icon resources are set up once for the whole suite.
    qt::ensureTestApplication();
    initHistoryIcons();
  }

  HistoryWindowTest() {
    // Three records are added: a success a minute before kNow, a failure with no text 30 s before,
    // and a two-line success at kNow. The window lists them newest first.
    AppState::Services s = services(dir_.file("config.json"), dir_.file("no-endpoint"));
    s.historyPath = dir_.file("history.jsonl");
    s.wallClockMs = [] { return kNow; };
    app_ = std::make_unique<AppState>(s);
    app_->history().record(said("first words", kNow - 60'000));
    DictationRecord failed;
    failed.timeMs = kNow - 30'000;
    failed.error = "The server did not answer";
    failed.serverName = "Studio";
    failed.stages.capture = microseconds(2'000);
    failed.stages.resolve = microseconds(3'000'000);
    failed.stages.total = microseconds(3'002'000);
    app_->history().record(failed);
    app_->history().record(said("a long dictation\nover two lines", kNow));
    // The paste and copy callbacks record the texts they get. The focus callback returns focused_,
    // and the paste waits on it.
    window_ = std::make_unique<HistoryWindow>(HistoryModel::Env{*app_,
                                                                loop_,
                                                                alerts_,
                                                                [this](const std::string& t) { pasted_.push_back(t); },
                                                                [this](const std::string& t) { copied_.push_back(t); },
                                                                {},
                                                                [this] { return focused_; }});
  }
  // The window refers to *app_, so it is destroyed first.
  ~HistoryWindowTest() override {
    window_.reset();
    app_.reset();
  }

  void settle() {
    // Three rounds, because tasks on the fake loop and Qt events can each queue work for the
    // other.
    for (int i = 0; i < 3; ++i) {
      loop_.runPending();
      QCoreApplication::processEvents();
    }
  }
  void showActive() {
    window_->present();
    QApplication::setActiveWindow(window_.get());
    // Keys sent to the window only reach it once it is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    settle();
  }
  QStringList column(int c) const {
    QStringList out;
    // Returns the text of column c for each row, from top to bottom.
    for (int i = 0; i < window_->list()->topLevelItemCount(); ++i) out << window_->list()->topLevelItem(i)->text(c);
    return out;
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    // Returns the stored texts in history order, which the tests expect newest first.
    for (const HistoryEntry& e : app_->history().entries()) out.push_back(e.record.text);
    return out;
  }

  testing::TempDir dir_;
  testing::RecordingAlerts alerts_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<HistoryWindow> window_;
  std::vector<std::string> pasted_;
  std::vector<std::string> copied_;
  // true stands for one of our own windows having the focus, which holds back a paste.
  bool focused_ = true;
};

TEST_F(HistoryWindowTest, ListsNewestFirstWithTheSelectedEntrysTextAndStages) {
  showActive();
  EXPECT_EQ(window_->windowTitle(), "Dictation History");
  // Line breaks are flattened to spaces in the list, and a failed row shows its error in place of
  // text.
  EXPECT_EQ(column(0), (QStringList{"a long dictation over two lines", "The server did not answer", "first words"}));
  EXPECT_EQ(column(2), (QStringList{"Studio", "Studio", "Studio"}));
  // 869'100 µs shows as "869 ms" and 3'002'000 µs as "3.00 s".
  EXPECT_EQ(column(3), (QStringList{"869 ms", "3.00 s", "869 ms"}));
  EXPECT_FALSE(column(1).contains(QString())) << "every row has its time";
  // The accessible text of a failed row starts with "Failed: ".
  EXPECT_EQ(window_->list()->topLevelItem(1)->data(0, Qt::AccessibleTextRole).toString(),
            "Failed: The server did not answer");
  EXPECT_EQ(QApplication::focusWidget(), window_->list()) << "the list has the focus when the window opens";
  EXPECT_EQ(window_->list()->currentItem(), window_->list()->topLevelItem(0));
  EXPECT_EQ(window_->detail()->toPlainText(), "a long dictation\nover two lines") << "the whole text";

  const auto stageTexts = [this] {
    QStringList out;
    for (auto* l : window_->stagesBox()->findChildren<QLabel*>()) out << l->text();
    return out;
  };
  // Only stages with a time are listed. This record has no resolve time, while the failed one
  // below lists Resolve and has no Exchange or Paste.
  EXPECT_EQ(stageTexts(), (QStringList{"Capture", "3.1 ms", "Exchange (upload + server)", "812 ms", "Paste", "53 ms",
                                       "Total", "869 ms"}));
  QTest::keyClick(window_->list(), Qt::Key_Down);
  settle();
  // Index 1 is the failed entry.
  EXPECT_EQ(window_->model().selected(), 1u);
  EXPECT_EQ(stageTexts(), (QStringList{"Capture", "2.0 ms", "Resolve", "3.00 s", "Total", "3.00 s"}));
  EXPECT_FALSE(window_->copyButton()->isEnabled()) << "nothing to copy from a failed dictation";
  EXPECT_FALSE(window_->pasteButton()->isEnabled());
  EXPECT_TRUE(window_->deleteButton()->isEnabled());

  // A dictation that finishes meanwhile comes in on top; the selection stays.
  app_->history().record(said("newest", kNow));
  // The new record reaches the list only after the loop and Qt events have run.
  settle();
  EXPECT_EQ(column(0).front(), "newest");
  // The new row goes on top, so the selected entry moves from row 1 to row 2 and stays selected.
  EXPECT_EQ(window_->list()->currentItem(), window_->list()->topLevelItem(2));
}

TEST_F(HistoryWindowTest, DeleteKeyRemovesTheSelectedEntryAndClearAllAsksFirst) {
  showActive();
  QTest::keyClick(window_->list(), Qt::Key_Down);
  // Delete removes the failed entry in row 1.
  QTest::keyClick(window_->list(), Qt::Key_Delete);
  settle();
  EXPECT_EQ(stored(), (std::vector<std::string>{"a long dictation\nover two lines", "first words"}));
  EXPECT_EQ(column(0), (QStringList{"a long dictation over two lines", "first words"}));
  // The row that followed the deleted one, now at index 1, becomes current.
  EXPECT_EQ(window_->list()->currentItem(), window_->list()->topLevelItem(1)) << "the next one is selected";

  // A declined confirmation leaves the history untouched.
  alerts_.answer = false;
  QTest::mouseClick(window_->clearButton(), Qt::LeftButton);
  EXPECT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(stored().size(), 2u);
  alerts_.answer = true;
  QTest::mouseClick(window_->clearButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(window_->emptyNote()->isVisible());
  EXPECT_EQ(window_->emptyNote()->text().toStdString(), HistoryModel::kNoDictations);
  // With nothing stored, Clear All is disabled.
  EXPECT_FALSE(window_->clearButton()->isEnabled());
}

TEST_F(HistoryWindowTest, ReturnHidesThenPastesOnceIntoTheWindowThatGetsTheFocus) {
  showActive();
  QTest::keyClick(window_->list(), Qt::Key_Return);
  // The window is hidden before any paste, so that focus can pass to another window.
  EXPECT_FALSE(window_->isVisible()) << "hidden before anything is pasted";
  EXPECT_TRUE(pasted_.empty());
  // Three poll intervals pass while one of our windows still has the focus.
  loop_.advance(3 * HistoryModel::kFocusPoll);
  EXPECT_TRUE(pasted_.empty()) << "not while one of our windows has the focus";
  focused_ = false;
  // The first poll after the focus leaves performs the paste.
  loop_.advance(HistoryModel::kFocusPoll);
  EXPECT_EQ(pasted_, (std::vector<std::string>{"a long dictation\nover two lines"}));
  // Later polls do not paste again.
  loop_.advance(2s);
  EXPECT_EQ(pasted_.size(), 1u);

  // Copy keeps the window open.
  focused_ = true;
  // showActive works again once our window is reported focused.
  showActive();
  QTest::mouseClick(window_->copyButton(), Qt::LeftButton);
  EXPECT_EQ(copied_, (std::vector<std::string>{"a long dictation\nover two lines"}));
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(HistoryWindowTest, EscapeClosesAndTabWalksTheControls) {
  showActive();
  QStringList names;
  QWidget* w = window_->list();
  // At most six focus steps are taken, and the walk stops early if Tab returns to the list.
  for (int i = 0; i < 6 && w != nullptr; ++i) {
    names << w->accessibleName();
    QTest::keyClick(w, Qt::Key_Tab);
    w = QApplication::focusWidget();
    if (w == window_->list()) break;
  }
  EXPECT_EQ(names, (QStringList{"Dictations", "Selected dictation", "Copy the text", "Paste again",
                                "Delete this dictation", "Clear all dictations"}));
  // Escape is sent to whichever control has the focus after the walk.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(window_->isVisible());
}

}  // namespace
}  // namespace hb::app::qt
