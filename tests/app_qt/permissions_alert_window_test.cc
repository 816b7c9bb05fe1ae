// The permissions alert window against its model on fakes: the model's poll
// runs on a fake loop the test advances; Qt draws offscreen.
#include "app/qt/permissions_alert_window.h"
#include "app/qt/qt_grant_actions.h"
#include "test_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "app/testing/fake_permissions.h"
#include "testing/fake_main_loop.h"

// Outside any namespace, as Qt's resource macro requires.
static void initIcons() { Q_INIT_RESOURCE(icons); }

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the permissions alert window against a real PermissionsAlertModel over a Permissions built
// from fake checks, with the microphone and the local network missing. SetUp runs the first round
// of checks by draining the ManualExecutor and the FakeMainLoop before it builds the model and
// then the window. The tests then change checks_ and advance the loop so the model's poll picks up
// the change and the window rebuilds its rows. grantButtons() and objectName values of the form
// grant-<id>, label-<id> and blurb-<id> are how the tests read what was drawn. The last test runs
// the real QtGrantActions against the system's PATH and a message box.
class PermissionsAlertWindowTest : public ::testing::Test {
 protected:
  // One QApplication and the icon resource for the whole suite; each window needs both before it
  // is made.
  static void SetUpTestSuite() {
    qt::ensureTestApplication();
    initIcons();
  }
  void SetUp() override {
    checks_.setAll(true);
    checks_.set(checks_.mic, false, "no sound server answered");
    checks_.set(checks_.ln, false, "no multicast-capable interface is up");
    // current() queues the checks on worker_, runAll runs them and runPending delivers their
    // results, so the model starts with the two missing rows known.
    perms_.current();
    worker_.runAll();
    loop_.runPending();
    model_ = std::make_unique<PermissionsAlertModel>(perms_, loop_, Paster::kShiftInsert, [] {});
    window_ = std::make_unique<PermissionsAlertWindow>(*model_);
  }
  std::vector<std::string> buttonNames() const {
    std::vector<std::string> names;
    for (QPushButton* b : window_->grantButtons()) names.push_back(b->objectName().toStdString());
    return names;
  }
  std::string text(const char* objectName) const {
    auto* label = window_->findChild<QLabel*>(QString::fromUtf8(objectName));
    // An absent label gives "(none)", so a missing widget shows up as a readable mismatch.
    return label ? label->text().toStdString() : "(none)";
  }

  testing::FakePermissionChecks checks_;
  testing::RecordingGrantActions actions_;
  hb::testing::FakeMainLoop loop_;
  hb::testing::ManualExecutor worker_;
  // Built from the four members declared above it, which exist by then because members are
  // constructed in declaration order.
  Permissions perms_{checks_, actions_, loop_, worker_};
  std::unique_ptr<PermissionsAlertModel> model_;
  std::unique_ptr<PermissionsAlertWindow> window_;  // after the model: goes first
};

TEST_F(PermissionsAlertWindowTest, DrawsTheModelsTextsAndRows) {
  EXPECT_EQ(window_->windowTitle().toStdString(), "HushBeacon needs permissions");
  EXPECT_TRUE(window_->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window_->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(window_->width(), 460);
  EXPECT_GE(window_->height(), 300);
  EXPECT_EQ(text("title"), "HushBeacon needs your permission");
  EXPECT_EQ(text("subtitle"), "Grant each item below to dictate again.");
  // The input monitoring and accessibility checks are granted, so only two buttons exist, in row
  // order.
  ASSERT_THAT(buttonNames(), ElementsAre("grant-mic", "grant-ln"));
  EXPECT_EQ(text("label-mic"), "Microphone");
  EXPECT_EQ(text("blurb-mic"), "Capture your voice for transcription.");
  EXPECT_EQ(text("label-ln"), "Local Network");
  EXPECT_EQ(text("blurb-ln"), "Discover transcription servers on your LAN.");
  EXPECT_EQ(window_->findChild<QWidget*>("row-im"), nullptr);
  auto* row = window_->findChild<QWidget*>("row-mic");
  ASSERT_NE(row, nullptr);
  auto* icon = row->findChild<QLabel*>("icon-mic");
  ASSERT_NE(icon, nullptr);
  // The pixmap comes from the icon resource registered in SetUpTestSuite.
  EXPECT_FALSE(icon->pixmap().isNull()) << "the warning triangle did not load";
  // Buttons and the model's missing list share their order, so index i of one matches index i of
  // the other.
  for (std::size_t i = 0; i < model_->missing().size(); ++i) {
    QPushButton* b = window_->grantButtons()[i];
    EXPECT_EQ(b->text().toStdString(), "Grant");
    EXPECT_EQ(b->accessibleName().toStdString(), model_->missing()[i].grantAccessibleName);
  }
}

TEST_F(PermissionsAlertWindowTest, GrantRunsTheRowsAction) {
  // With the microphone's program reported as installed, its Grant opens that path and explains
  // nothing; the local network's Grant explains instead.
  actions_.installed = {{"pavucontrol", "/usr/bin/pavucontrol"}};
  QTest::mouseClick(window_->grantButtons()[0], Qt::LeftButton);
  EXPECT_EQ(actions_.opened, (std::vector<std::vector<std::string>>{{"/usr/bin/pavucontrol"}}));
  EXPECT_THAT(actions_.explained, IsEmpty());
  QTest::mouseClick(window_->grantButtons()[1], Qt::LeftButton);
  ASSERT_EQ(actions_.explained.size(), 1u);
  EXPECT_EQ(actions_.explained[0].title, "Local Network");
}

TEST_F(PermissionsAlertWindowTest, ShowPollsRowsFollowTheModelAndCloseStopsThePoll) {
  window_->show();
  EXPECT_TRUE(model_->polling());
  checks_.set(checks_.mic, true);
  loop_.advance(1s);  // the tick sends the microphone check out again
  worker_.runAll();
  // The second advance runs the check's result on the loop, and then the microphone row and its
  // button are gone.
  loop_.advance(1s);
  EXPECT_THAT(buttonNames(), ElementsAre("grant-ln"));
  EXPECT_EQ(window_->findChild<QWidget*>("row-mic"), nullptr);

  checks_.set(checks_.ax, false, "the X server has no XTest extension");
  loop_.advance(1s);
  // The new button lands before grant-ln, so rows keep a fixed order rather than the order in
  // which they went missing.
  EXPECT_THAT(buttonNames(), ElementsAre("grant-ax", "grant-ln"));
  EXPECT_EQ(text("blurb-ax"), "Synthesize Shift+Insert to paste the transcript.");

  // Closing stops the poll and showing starts it again.
  window_->close();
  EXPECT_FALSE(model_->polling());
  window_->show();  // the same window comes back and polls again
  EXPECT_TRUE(model_->polling());
}

TEST_F(PermissionsAlertWindowTest, TabReachesEveryButtonInRowOrder) {
  checks_.set(checks_.im, false, "cannot open the X display :9");
  window_.reset();  // before the model it draws
  // A fresh model and window draw all three missing rows from construction, with no poll needed.
  model_ = std::make_unique<PermissionsAlertModel>(perms_, loop_, Paster::kShiftInsert, [] {});
  window_ = std::make_unique<PermissionsAlertWindow>(*model_);
  window_->show();
  window_->activateWindow();
  // Key clicks only move focus in the active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  const auto& buttons = window_->grantButtons();
  ASSERT_EQ(buttons.size(), 3u);
  buttons[0]->setFocus(Qt::OtherFocusReason);
  std::vector<std::string> seen{QApplication::focusWidget()->objectName().toStdString()};
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  // The fourth Tab wraps back to grant-mic, so the focus chain holds just these three buttons, in
  // row order.
  EXPECT_THAT(seen, ElementsAre("grant-mic", "grant-im", "grant-ln", "grant-mic"));
}

// The desktop's side of "Grant": PATH lookups, starts without a shell, and a
// message that does not wait for the user.
TEST_F(PermissionsAlertWindowTest, QtGrantActionsFindStartAndExplain) {
  // These are the real actions, not a fake, so this part needs sh on the PATH and a working
  // process start.
  QtGrantActions actions;
  const auto sh = actions.findProgram("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(actions.findProgram("hb-no-such-program-here").has_value());
  // openProgram takes an argument vector and no shell string: an empty vector and a path that does
  // not exist both fail.
  EXPECT_TRUE(actions.openProgram({*sh, "-c", "exit 0"}).ok());
  EXPECT_FALSE(actions.openProgram({"/nonexistent/hb-settings"}).ok());
  EXPECT_FALSE(actions.openProgram({}).ok());

  // explain returns without waiting, so the box can be found among the top-level widgets right
  // after the call.
  actions.explain("Local Network", "HushBeacon cannot look for servers: no interface.");
  QMessageBox* shown = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) shown = box;
  }
  ASSERT_NE(shown, nullptr) << "no message box is showing";
  EXPECT_EQ(shown->windowTitle().toStdString(), "Local Network");
  EXPECT_EQ(shown->text().toStdString(), "HushBeacon cannot look for servers: no interface.");
  // Closed so the box does not linger into later tests in the same QApplication.
  shown->close();
}

}  // namespace
}  // namespace hb::app::qt
