// X11FocusedWindow: the FocusedWindow of an X11 session.
//
// The window manager's _NET_ACTIVE_WINDOW on the root window names the
// application window with the focus; without a window manager that keeps it
// (none, or one that does not set it), the server's input focus
// (XGetInputFocus) does, which may be a child of the application's window.
// Either way the answer is the nearest window, from there up towards the
// root, that carries a WM_CLASS (the application's own top-level window; a
// window manager's frame carries none), with that class's class part
// ("XTerm"); the window itself, without a class, when none up the tree
// carries one. It fails when no window has the focus (None, PointerRoot) or
// the display is gone.
//
// Threading: one connection of its own; focused() on the main loop only.
// Ownership: owned by the application's wiring.
#pragma once

#include <string>

#include "app/ports/focused_window.h"

struct _XDisplay;

namespace hb::app {

class X11FocusedWindow final : public FocusedWindow {
 public:
  // Opens `displayName` (empty: $DISPLAY); every answer fails when that fails.
  explicit X11FocusedWindow(const std::string& displayName = {});
  ~X11FocusedWindow() override;
  X11FocusedWindow(const X11FocusedWindow&) = delete;
  X11FocusedWindow& operator=(const X11FocusedWindow&) = delete;

  Result<WindowIdentity> focused() override;

 private:
  _XDisplay* dpy_ = nullptr;
};

}  // namespace hb::app
