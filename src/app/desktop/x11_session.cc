/*
 * Opens an X11 session's paste adapters and connects X server key events to the application.
 * openX11Adapters needs the selections and fails without them. X11KeyEvents tries once to open its
 * source; on failure it keeps the error text and hands out a source that sees nothing.
 */
#include "app/desktop/x11_session.h"

#include <QApplication>

namespace hb::app {

Result<std::unique_ptr<X11Adapters>> openX11Adapters() {
  auto selections = X11Selections::open();
  if (!selections.ok()) return selections.error();
  auto a = std::make_unique<X11Adapters>();
  a->selections = std::move(selections.value());
  // The references point into `selections`, which the struct owns, so the list lives as long as
  // the adapters.
  a->pasteboards = {a->selections->clipboard(), a->selections->primary()};
  a->keystrokes = std::make_unique<X11KeyInjector>();
  return a;
}

X11KeyEvents::X11KeyEvents(MainLoop& loop, QApplication& app)
    : ownWindows_([this](unsigned code, bool press, bool repeat) {
        return source_ != nullptr && source_->deliverLocal(code, press, repeat);
      }) {
  auto opened = X11KeyEventSource::open(loop, [] { return QApplication::activeWindow() != nullptr; });
  if (opened.ok()) {
    source_ = std::move(opened.value());
  } else {
    problem_ = opened.error().message();
  }
  // The filter is installed even when opening failed; its lambda then finds source_ null and
  // swallows nothing.
  app.installEventFilter(&ownWindows_);
}

KeyEventSource& X11KeyEvents::keys() {
  if (source_) return *source_;
  return none_;
}

}  // namespace hb::app
