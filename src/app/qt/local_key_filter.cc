#include "app/qt/local_key_filter.h"

#include <QKeyEvent>
#include <QWindow>

namespace hb::app::qt {

bool LocalKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  // Qt hands one key event to the window and then to each widget on its way;
  // only the window's copy is the physical event.
  if (!watched->isWindowType()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->nativeScanCode() == 0) return false;  // synthesized by Qt itself
  return deliver_(key->nativeScanCode(), type == QEvent::KeyPress, key->isAutoRepeat());
}

}  // namespace hb::app::qt
