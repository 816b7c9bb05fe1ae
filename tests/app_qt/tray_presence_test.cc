// The status presence without a tray: the fallback window offers the
// preferences and quitting, each forwarded to the program's wiring.
#include "app/qt/tray_presence.h"

#include <gtest/gtest.h>

#include <QApplication>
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

}  // namespace
}  // namespace hb::app::qt
