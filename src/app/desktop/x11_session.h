// What the desktop client uses of an X server: in an X11 session the
// selections and XTest for the paste, and the key events for the hotkeys;
// in a Wayland session, where Xwayland runs, only the key events, for the
// hotkey fields in our own windows.
//
// Threading: made, used and destroyed on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/linux/x11/x11_key_event_source.h"
#include "app/linux/x11/x11_key_injector.h"
#include "app/linux/x11/x11_selections.h"
#include "app/ports/key_event_source.h"
#include "app/ports/pasteboard.h"
#include "app/qt/local_key_filter.h"
#include "base/error.h"
#include "base/main_loop.h"

class QApplication;

namespace hb::app {

// An X11 session's paste adapters.
struct X11Adapters {
  std::unique_ptr<X11Selections> selections;
  std::unique_ptr<X11KeyInjector> keystrokes;
  // CLIPBOARD and PRIMARY, both set and restored at every paste.
  std::vector<std::reference_wrapper<Pasteboard>> pasteboards;
};

// Fails when the selections cannot reach the X server.
Result<std::unique_ptr<X11Adapters>> openX11Adapters();

// A Wayland session without Xwayland has no key events to watch: the
// hotkeys come from a ShortcutSource, and the hotkey fields cannot record.
struct NoKeyEvents final : KeyEventSource {
  std::optional<MonitorId> addMonitor(MonitorScope, KeyEventKind, Handler) override { return std::nullopt; }
  void removeMonitor(MonitorId) override {}
};

// The X server's key events, where one answers. On Wayland, Xwayland's key
// events still serve the hotkey fields in our own windows (Qt's Wayland key
// events carry the same keycodes).
class X11KeyEvents {
 public:
  // The key events that Qt delivers to `app`'s own windows go to the local
  // monitors (a hotkey field that records), which may swallow them.
  X11KeyEvents(MainLoop& loop, QApplication& app);
  X11KeyEvents(const X11KeyEvents&) = delete;
  X11KeyEvents& operator=(const X11KeyEvents&) = delete;

  // Why no key events can be watched; empty when they can.
  const std::string& problem() const { return problem_; }
  // The X server's key events, or, without them, a source that sees none.
  KeyEventSource& keys();

 private:
  std::unique_ptr<X11KeyEventSource> source_;
  std::string problem_;
  NoKeyEvents none_;
  qt::LocalKeyFilter ownWindows_;
};

}  // namespace hb::app
