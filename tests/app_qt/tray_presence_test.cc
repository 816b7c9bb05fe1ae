// The status presence, with a tray (its menu) and without one (the fallback
// window): both offer the history, the preferences, the About window and
// quitting (the menu also undoing the last dictation), each forwarded to the
// program's wiring.
#include "app/qt/tray_presence.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>
#include <functional>

namespace hb::app::qt {
namespace {

QPushButton* buttonNamed(QWidget* window, const QString& name) {
  for (auto* b : window->findChildren<QPushButton*>())
    if (b->accessibleName() == name) return b;
  return nullptr;
}

void ensureApp() {
  static int argc = 1;
  static char name[] = "app_qt_widgets_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

// The About window names the program and the version the build was
// configured with; a second request shows the same window again.
void expectAboutShowsTheVersion(TrayPresence& presence, const std::function<void()>& ask) {
  ask();
  QMessageBox* box = presence.aboutBox();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowTitle(), QStringLiteral("About HushBeacon"));
  EXPECT_EQ(box->text(), QStringLiteral("HushBeacon " HB_PROJECT_VERSION));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(applicationVersion()).hasMatch())
      << applicationVersion().toStdString();
  ask();
  EXPECT_EQ(presence.aboutBox(), box) << "one About window at a time";
  box->close();
}

QStringList menuTitles(const TrayPresence& presence) {
  QStringList titles;
  for (QAction* a : presence.menu()->actions()) titles << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return titles;
}

TEST(TrayPresence, TrayMenuOffersPreferencesAboutAndQuit) {
  ensureApp();
  int prefs = 0, quits = 0, histories = 0, undos = 0;
  TrayPresence presence([] { return true; }, [&quits] { ++quits; }, 60000,
                        {.preferences = [&prefs] { ++prefs; },
                         .history = [&histories] { ++histories; },
                         .undoLast = [&undos] { ++undos; }});
  ASSERT_TRUE(presence.usingTray());
  ASSERT_NE(presence.menu(), nullptr);
  EXPECT_EQ(menuTitles(presence),
            (QStringList{QStringLiteral("Undo last dictation"), QStringLiteral("History\u2026"), QStringLiteral("-"),
                         QStringLiteral("Preferences\u2026"), QStringLiteral("About HushBeacon"), QStringLiteral("-"),
                         QStringLiteral("Quit HushBeacon")}));
  const auto action = [&presence](const QString& title) {
    for (QAction* a : presence.menu()->actions())
      if (a->text() == title) return a;
    return static_cast<QAction*>(nullptr);
  };
  expectAboutShowsTheVersion(presence, [&] { action(QStringLiteral("About HushBeacon"))->trigger(); });
  EXPECT_EQ(prefs + quits + histories + undos, 0);
  action(QStringLiteral("Preferences\u2026"))->trigger();
  action(QStringLiteral("Quit HushBeacon"))->trigger();
  action(QStringLiteral("History\u2026"))->trigger();
  action(QStringLiteral("Undo last dictation"))->trigger();
  EXPECT_EQ(prefs, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(histories, 1);
  EXPECT_EQ(undos, 1);

  // An action the program does not give has no entry (nor its separator).
  TrayPresence noUndo([] { return true; }, [] {}, 60000, {.preferences = [] {}, .history = [] {}});
  EXPECT_EQ(menuTitles(noUndo),
            (QStringList{QStringLiteral("History\u2026"), QStringLiteral("-"), QStringLiteral("Preferences\u2026"),
                         QStringLiteral("About HushBeacon"), QStringLiteral("-"), QStringLiteral("Quit HushBeacon")}));
  TrayPresence prefsOnly([] { return true; }, [] {}, 60000, {.preferences = [] {}});
  EXPECT_EQ(menuTitles(prefsOnly), (QStringList{QStringLiteral("Preferences\u2026"), QStringLiteral("About HushBeacon"),
                                                QStringLiteral("-"), QStringLiteral("Quit HushBeacon")}));
}

TEST(TrayPresence, FallbackWindowOpensPreferencesAndQuits) {
  static int argc = 1;
  static char name[] = "app_qt_widgets_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);

  int prefs = 0, quits = 0, histories = 0;
  TrayPresence presence([] { return false; }, [&quits] { ++quits; }, 60000,
                        {.preferences = [&prefs] { ++prefs; }, .history = [&histories] { ++histories; }});
  ASSERT_FALSE(presence.usingTray());
  ASSERT_NE(presence.window(), nullptr);
  QPushButton* open = buttonNamed(presence.window(), QStringLiteral("Preferences"));
  QPushButton* history = buttonNamed(presence.window(), QStringLiteral("History"));
  QPushButton* quit = buttonNamed(presence.window(), QStringLiteral("Quit HushBeacon"));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(history, nullptr);
  ASSERT_NE(quit, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  EXPECT_EQ(prefs, 1);
  EXPECT_EQ(quits, 0);
  QTest::mouseClick(history, Qt::LeftButton);
  EXPECT_EQ(histories, 1);
  EXPECT_EQ(prefs, 1);
  QTest::mouseClick(quit, Qt::LeftButton);
  EXPECT_EQ(quits, 1);
  QPushButton* about = buttonNamed(presence.window(), QStringLiteral("About HushBeacon"));
  ASSERT_NE(about, nullptr);
  expectAboutShowsTheVersion(presence, [about] { QTest::mouseClick(about, Qt::LeftButton); });

  // Without a preferences or history entry there is no such button.
  TrayPresence bare([] { return false; }, [] {}, 60000);
  EXPECT_EQ(buttonNamed(bare.window(), QStringLiteral("Preferences")), nullptr);
  EXPECT_EQ(buttonNamed(bare.window(), QStringLiteral("History")), nullptr);
}

// Copy only on Wayland tells the user to paste through this note: without a
// tray it must be readable in the window, and give way to the next state.
TEST(TrayPresence, NotificationShowsInTheWindowUntilTheNextState) {
  static int argc = 1;
  static char name[] = "app_qt_widgets_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);

  TrayPresence presence([] { return false; }, [] {}, 60000);
  const auto texts = [&presence] {
    QStringList all;
    for (auto* l : presence.window()->findChildren<QLabel*>()) all << l->text();
    return all;
  };
  presence.show(QStringLiteral("bubble.left"), QStringLiteral("Idle"), QStringLiteral("Hold ctrl+alt+space"));
  presence.notify(QStringLiteral("HushBeacon"), QStringLiteral("Copied — press Ctrl+V to paste"));
  EXPECT_TRUE(texts().contains(QStringLiteral("Copied — press Ctrl+V to paste"))) << texts().join("|").toStdString();
  presence.show(QStringLiteral("bubble.left.fill"), QStringLiteral("Recording"), QStringLiteral("Hold ctrl+alt+space"));
  EXPECT_FALSE(texts().contains(QStringLiteral("Copied — press Ctrl+V to paste")));
  EXPECT_TRUE(texts().contains(QStringLiteral("Hold ctrl+alt+space")));
}

// The status is shown again at every poll of the idle program: the same
// look draws nothing (an SVG icon rendered anew every few seconds was a good
// part of the idle CPU), and a note stays until the look changes.
TEST(TrayPresence, TheSameLookAgainDrawsNothing) {
  ensureApp();
  TrayPresence presence([] { return false; }, [] {}, 60000);
  QLabel* icon = nullptr;
  for (auto* l : presence.window()->findChildren<QLabel*>())
    if (l->accessibleName() == QStringLiteral("Status icon")) icon = l;
  ASSERT_NE(icon, nullptr);
  const auto drawn = [icon] { return icon->pixmap().cacheKey(); };
  presence.show(QStringLiteral("bubble.left"), QStringLiteral("Idle"), QStringLiteral("Hold ctrl+alt+space"));
  const auto first = drawn();
  presence.notify(QStringLiteral("HushBeacon"), QStringLiteral("Copied"));
  presence.show(QStringLiteral("bubble.left"), QStringLiteral("Idle"), QStringLiteral("Hold ctrl+alt+space"));
  EXPECT_EQ(drawn(), first) << "the same look was drawn again";
  bool noteShown = false;
  for (auto* l : presence.window()->findChildren<QLabel*>()) noteShown = noteShown || l->text() == "Copied";
  EXPECT_TRUE(noteShown);
  presence.show(QStringLiteral("bubble.left.fill"), QStringLiteral("Recording"), QStringLiteral("Hold ctrl+alt+space"));
  EXPECT_NE(drawn(), first);
}

}  // namespace
}  // namespace hb::app::qt
