// The X11 side of the capability checks: whether the X server can give us
// every key the user presses (XInput 2.1+ raw events selected on the root
// window) and take our paste keystroke (XTest).
//
// Each check opens its own connection to `displayName` (empty: $DISPLAY),
// tries the capability and closes the connection, so it answers within a few
// milliseconds on a local display. In a Wayland session both answer missing
// even when Xwayland is there: through Xwayland the raw events carry only the
// keys sent to X11 windows, and XTest reaches only X11 windows, so global
// hotkeys and pasting into Wayland windows would not work.
//
// Threading: any thread; no state is shared between calls.
#pragma once

#include <string>

#include "app/ports/permission_checks.h"

namespace hb::app {

struct X11CheckContext {
  std::string displayName;      // empty: $DISPLAY
  bool waylandSession = false;  // WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland
};

CheckResult checkX11KeyEvents(const X11CheckContext& context);
CheckResult checkX11KeyInjection(const X11CheckContext& context);

}  // namespace hb::app
