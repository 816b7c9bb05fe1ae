// The widget tests' one QApplication: made by the first suite that needs it
// and kept for the rest of the binary (Qt allows one per process).
#pragma once

#include <QApplication>

namespace hb::app::qt {

inline void ensureTestApplication() {
  static int argc = 1;
  static char name[] = "app_qt_widgets_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

}  // namespace hb::app::qt
