// The first-run window offscreen over fakes: driven with the keyboard alone
// from the welcome page to Finish, and the finishing step's pages.
#include "app/qt/onboarding_window.h"
#include "test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>

#include "client_fakes.h"

#include "app/qt/hotkey_capture_field.h"
#include "app/qt/server_picker_views.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_permissions.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

static void initOnboardingIcons() { Q_INIT_RESOURCE(icons); }

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;
using Model = OnboardingModel;

class OnboardingWindowTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  static void SetUpTestSuite() {
    qt::ensureTestApplication();
    initOnboardingIcons();
  }
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "models");
    checks_.setAll(true);
  }
  void store(const std::function<void(Config&)>& edit) {
    Config c;
    edit(c);
    ASSERT_TRUE(c.save(dir_.file("config.json")).ok());
  }
  Config saved() const { return Config::load(dir_.file("config.json")); }
  void open() {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.serviceBrowser = &browser_;
    s.hostFacts = &host_;
    s.modelsFolder = dir_.file("models");
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(std::move(s));
    perms_ = std::make_unique<Permissions>(checks_, actions_, loop_, background_);
    (void)perms_->current();
    settle();
    window_ = std::make_unique<OnboardingWindow>(Model::Env{*app_, loop_, probes_, *perms_, Paster::kShiftInsert,
                                                            [this] {
                                                              ++finished_;
                                                              window_->close();
                                                            }},
                                                 coordinator_);
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      background_.runAll();
      probes_.runAll();
      loop_.runPending();
      QCoreApplication::processEvents();
    }
  }
  // Presses Tab until `target` has the focus; false when it never does.
  bool tabTo(QWidget* target) {
    for (int i = 0; i < 40; ++i) {
      if (QApplication::focusWidget() == target) return true;
      QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
      QTest::keyClick(from, Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
  }
  void press(Qt::Key key) {
    QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : window_.get();
    QTest::keyClick(to, key);
    settle();
  }
  QString shownText(QWidget* page, const char* startsWith) const {
    for (QLabel* l : page->findChildren<QLabel*>()) {
      if (l->isVisibleTo(page) && l->text().startsWith(QString::fromUtf8(startsWith))) return l->text();
    }
    return QStringLiteral("(none)");
  }

  testing::TempDir dir_;
  hb::testing::ManualExecutor probes_;
  testing::FakeServiceBrowser browser_;
  testing::FakeHostFacts host_;
  testing::FakeDaemonService daemon_;
  testing::FakePermissionChecks checks_;
  testing::RecordingGrantActions actions_;
  testing::FakeKeyEventSource keys_;
  HotkeyCaptureCoordinator coordinator_{keys_};
  std::unique_ptr<AppState> app_;
  std::unique_ptr<Permissions> perms_;
  std::unique_ptr<OnboardingWindow> window_;
  int finished_ = 0;
};

TEST_F(OnboardingWindowTest, KeyboardAloneWalksFromWelcomeToFinish) {
  open();
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Welcome to HushBeacon"));
  EXPECT_EQ(window_->size(), QSize(620, 500));
  EXPECT_FALSE(window_->backButton()->isVisible());
  // Return on the welcome page (nothing focused that takes it) is Next.
  press(Qt::Key_Return);
  ASSERT_EQ(window_->model().step(), Model::kServer);
  EXPECT_EQ(window_->pages()->currentWidget(), window_->serverStep());
  EXPECT_FALSE(window_->forwardButton()->isVisible()) << "the picker's own footer replaces Back/Next";

  // "Finish later" of the picker's footer commits no server and moves on.
  QPushButton* later = window_->pickerFooter()->leftButton();
  ASSERT_EQ(later->text(), QStringLiteral("Finish later"));
  ASSERT_TRUE(tabTo(later));
  press(Qt::Key_Space);
  ASSERT_EQ(window_->model().step(), Model::kPermissions);
  EXPECT_EQ(saved().onboardingStep, 2);

  // All four granted: no Grant buttons, Next enabled, reached by Tab.
  for (QPushButton* g : window_->grantButtons()) EXPECT_FALSE(g->isVisible()) << g->objectName().toStdString();
  ASSERT_TRUE(window_->forwardButton()->isEnabled());
  ASSERT_TRUE(tabTo(window_->forwardButton()));
  press(Qt::Key_Return);
  ASSERT_EQ(window_->model().step(), Model::kHotkeys);

  // Both hotkey fields and Back take the focus on the way to Next.
  ASSERT_TRUE(tabTo(window_->holdRow()->field()));
  ASSERT_TRUE(tabTo(window_->toggleRow()->field()));
  ASSERT_TRUE(tabTo(window_->forwardButton()));
  press(Qt::Key_Return);
  ASSERT_EQ(window_->model().step(), Model::kFinish);
  EXPECT_EQ(window_->forwardButton()->text(), QStringLiteral("Finish"));

  // No server chosen: deferred after the first probe, Finish enabled.
  EXPECT_EQ(window_->model().readiness(), DoneReadiness::deferred());
  EXPECT_EQ(window_->finishPages()->currentIndex(), 4);
  EXPECT_NE(shownText(window_->finishPages()->currentWidget(), "Come back"), QStringLiteral("(none)"));
  ASSERT_TRUE(tabTo(window_->forwardButton()));
  press(Qt::Key_Return);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(saved().onboardingComplete);
}

TEST_F(OnboardingWindowTest, BackOnThePermissionsStepReturnsToTheServerPickerAndGrantIsShownForMissingOnes) {
  checks_.set(checks_.ln, false);
  store([](Config& c) { c.onboardingStep = Model::kPermissions; });
  open();
  EXPECT_FALSE(window_->forwardButton()->isEnabled());
  // Return does nothing while Next is disabled.
  press(Qt::Key_Return);
  EXPECT_EQ(window_->model().step(), Model::kPermissions);
  ASSERT_EQ(window_->grantButtons().size(), 4u);
  EXPECT_FALSE(window_->grantButtons()[0]->isVisible());
  QPushButton* grantLN = window_->grantButtons()[3];
  ASSERT_TRUE(grantLN->isVisible());
  EXPECT_EQ(grantLN->accessibleName(), QStringLiteral("Grant Local Network"));
  ASSERT_TRUE(tabTo(grantLN));
  press(Qt::Key_Return);
  EXPECT_FALSE(actions_.explained.empty()) << "Grant must run the permission's action";

  ASSERT_TRUE(tabTo(window_->backButton()));
  press(Qt::Key_Space);
  EXPECT_EQ(window_->model().step(), Model::kServer);
  EXPECT_EQ(window_->pages()->currentWidget(), window_->serverStep());
  EXPECT_EQ(saved().onboardingStep, 1);
}

// The first-run window is no dialogue, so Qt gives the picker's forward
// button no default role: Return on a card (or a row, the address field)
// must press it all the same, and press nothing while it is disabled.
TEST_F(OnboardingWindowTest, ReturnOnThePickerStepPressesNextOrConnect) {
  store([](Config& c) { c.onboardingStep = Model::kServer; });
  open();
  ServerStepView* step = window_->serverStep();
  auto& picker = *window_->model().serverModel();
  ASSERT_TRUE(tabTo(step->card(ServerPickerModel::CardChoice::network)));
  press(Qt::Key_Return);
  EXPECT_EQ(picker.phase(), ServerPickerModel::Phase::remoteList) << "Next was not pressed";

  // Nothing chosen in the list: Connect is disabled, Return presses nothing.
  ASSERT_TRUE(tabTo(step->enterAnotherButton()));
  press(Qt::Key_Return);
  EXPECT_EQ(picker.phase(), ServerPickerModel::Phase::remoteList);
  EXPECT_EQ(picker.commitTick(), 0);
  picker.setPhase(ServerPickerModel::Phase::cards);
  settle();
  ASSERT_TRUE(tabTo(step->card(ServerPickerModel::CardChoice::local)));
  press(Qt::Key_Return);
  EXPECT_EQ(app_->config().serverMode, ServerMode::local());
  EXPECT_EQ(window_->model().step(), Model::kPermissions);
}

// With no network up the local network is offline: no Grant for it, and
// Next goes on (this computer needs no network).
TEST_F(OnboardingWindowTest, OfflineLocalNetworkOffersNoGrantAndLetsNextGoOn) {
  checks_.setOffline(checks_.ln);
  store([](Config& c) {
    c.onboardingStep = Model::kPermissions;
    c.serverMode = ServerMode::local();
  });
  open();
  ASSERT_EQ(window_->grantButtons().size(), 4u);
  EXPECT_FALSE(window_->grantButtons()[3]->isVisible());
  EXPECT_EQ(window_->permissionHints()[3]->text(), QString::fromUtf8(Model::kOfflineHint));
  ASSERT_TRUE(window_->forwardButton()->isEnabled());
  ASSERT_TRUE(tabTo(window_->forwardButton()));
  press(Qt::Key_Return);
  EXPECT_EQ(window_->model().step(), Model::kHotkeys);
}

// What a server advertises on the LAN reaches the finishing step's texts (the
// host of a server that does not answer): shown as written, never as markup.
TEST_F(OnboardingWindowTest, LabelsShowWhatTheLanSaysAsPlainText) {
  store([](Config& c) {
    c.onboardingStep = Model::kFinish;
    c.serverMode = ServerMode::discoveredRemote("<b>Studio</b>", "<i>studio</i>.local", 8000);
  });
  open();
  ASSERT_EQ(window_->model().readiness().kase, DoneReadiness::Case::failed);
  QStringList withMarkup;
  for (QLabel* l : window_->findChildren<QLabel*>()) {
    if (!l->text().contains(QStringLiteral("<i>studio</i>"))) continue;
    withMarkup << l->text();
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
  }
  EXPECT_FALSE(withMarkup.isEmpty()) << "the server's host is shown nowhere";
}

TEST_F(OnboardingWindowTest, FailedServerKeepsFinishDisabledAndReadyOffersATryItBoxThatKeepsReturn) {
  store([](Config& c) {
    c.onboardingStep = Model::kFinish;
    c.serverMode = ServerMode::manualRemote("box.lan", 9000, "");
  });
  open();
  EXPECT_EQ(window_->finishPages()->currentIndex(), 3);
  EXPECT_EQ(shownText(window_->finishPages()->currentWidget(), "box.lan"),
            QStringLiteral("box.lan:9000 isn't responding."));
  EXPECT_FALSE(window_->forwardButton()->isEnabled());

  http_.route("GET", "http://box.lan:9000/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
  loop_.advance(1500ms);
  settle();
  ASSERT_EQ(window_->model().readiness(), DoneReadiness::ready());
  EXPECT_EQ(window_->finishPages()->currentIndex(), 5);
  EXPECT_TRUE(window_->forwardButton()->isEnabled());
  EXPECT_NE(shownText(window_->finishPages()->currentWidget(), "Try it out! Click the box, then hold "),
            QStringLiteral("(none)"));

  // The box takes the dictated text (here typed) and Return stays in it.
  QPlainTextEdit* box = window_->tryItBox();
  EXPECT_EQ(box->placeholderText(), QStringLiteral("Your transcribed words will appear here."));
  ASSERT_TRUE(tabTo(box));
  QTest::keyClicks(box, QStringLiteral("hello"));
  press(Qt::Key_Return);
  EXPECT_EQ(box->toPlainText(), QStringLiteral("hello\n"));
  EXPECT_EQ(finished_, 0);
}

}  // namespace
}  // namespace hb::app::qt
