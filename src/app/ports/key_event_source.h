// KeyEventSource: keyboard monitors, system-wide and for this application.
//
// A global monitor sees events going to other applications (and may see
// nothing when the platform denies input monitoring); a local monitor sees
// events going to this application's own windows and decides whether they go
// on: its handler returns true to swallow the event, false to pass it on
// unchanged. A global handler's return value is ignored. Local monitors run
// newest first: one installed for a moment (a field recording the next key)
// sees a key before the long-lived ones and can keep it from them, so a
// hotkey does not fire while the user types it into a field.
//
// addMonitor() returns no handle when the platform refuses the monitor.
// removeMonitor() on an unknown or removed handle does nothing; after it
// returns the handler is never called again. Handlers may add and remove
// monitors, their own included, while they run.
//
// Threading: everything, including the handlers, runs on the main loop thread.
// Ownership: owned by the application's wiring; outlives every monitor's owner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/ports/keys.h"

namespace hb::app {

enum class KeyEventKind { keyDown, keyUp, flagsChanged };

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::keyDown;
  KeyCode keyCode = 0;      // for flagsChanged: the modifier key that changed
  ModifierFlags flags = 0;  // modifiers held after this event
  bool isRepeat = false;    // auto-repeated key down
};

enum class MonitorScope { global, local };

using MonitorId = std::uint64_t;

class KeyEventSource {
 public:
  using Handler = std::function<bool(const KeyEvent&)>;

  virtual ~KeyEventSource() = default;
  virtual std::optional<MonitorId> addMonitor(MonitorScope scope, KeyEventKind kind, Handler handler) = 0;
  virtual void removeMonitor(MonitorId id) = 0;
};

}  // namespace hb::app
