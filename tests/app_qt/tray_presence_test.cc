// The status presence without a tray: the fallback window offers the
// preferences and quitting, each forwarded to the program's wiring.
#include "app/qt/tray_presence.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace hb::app::qt {
namespace {

QPushButton* buttonNamed(QWidget* window, const QString& name) {
  for (auto* b : window->findChildren<QPushButton*>())
    if (b->accessibleName() == name) return b;
  return nullptr;
}

TEST(TrayPresence, FallbackWindowOpensPreferencesAndQuits) {
  static int argc = 1;
  static char name[] = "app_qt_widgets_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);

  int prefs = 0, quits = 0;
  TrayPresence presence([] { return false; }, [&quits] { ++quits; }, 60000, [&prefs] { ++prefs; });
  ASSERT_FALSE(presence.usingTray());
  ASSERT_NE(presence.window(), nullptr);
  QPushButton* open = buttonNamed(presence.window(), QStringLiteral("Preferences"));
  QPushButton* quit = buttonNamed(presence.window(), QStringLiteral("Quit HushBeacon"));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(quit, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  EXPECT_EQ(prefs, 1);
  EXPECT_EQ(quits, 0);
  QTest::mouseClick(quit, Qt::LeftButton);
  EXPECT_EQ(quits, 1);

  // Without a preferences entry there is no such button.
  TrayPresence bare([] { return false; }, [] {}, 60000);
  EXPECT_EQ(buttonNamed(bare.window(), QStringLiteral("Preferences")), nullptr);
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

}  // namespace
}  // namespace hb::app::qt
