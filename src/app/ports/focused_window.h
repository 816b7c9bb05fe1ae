// FocusedWindow: which top-level window has the keyboard focus, so that an
// undo can tell whether the keys it would press still reach the window that
// received the text.
//
// focused() names the application window (the top-level window the
// application made, not a window manager's frame or a child of it) and its
// class, which tells terminals from other applications ("XTerm",
// "org.gnome.Terminal"). Two answers name the same window when their ids are
// equal. It fails, saying why, when no window has the focus or the display
// cannot tell.
//
// Threading: main loop only; an answer may take a few round trips to the
// display server.
// Ownership: owned by the application's wiring; outlives its users.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace hb::app {

struct WindowIdentity {
  std::uint64_t id = 0;
  std::string windowClass;  // empty when the window gives none
  bool operator==(const WindowIdentity&) const = default;
};

class FocusedWindow {
 public:
  virtual ~FocusedWindow() = default;
  virtual Result<WindowIdentity> focused() = 0;
};

}  // namespace hb::app
