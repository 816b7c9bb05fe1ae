// KeyInjector: synthetic keyboard events delivered to the focused application.
//
// post() sends the strokes in order, each with exactly the modifier flags it
// carries: modifiers the user physically holds are not added. An adapter that
// cannot create or post events (no permission, no display) drops them
// silently; nothing reports the failure.
//
// prepare() says a paste is likely soon (a dictation started). An adapter
// that needs time before it can post (a desktop session to open and consent
// to) starts that work here, so post() later finds it ready; the others
// ignore it. Calling post() without prepare() must still work.
//
// Threading: called on the main loop thread.
// Ownership: owned by the application's wiring; outlives its users.
#pragma once

#include <vector>

#include "app/ports/keys.h"

namespace hb::app {

struct KeyStroke {
  KeyCode keyCode = 0;
  bool down = false;        // key down, else key up
  ModifierFlags flags = 0;  // the modifiers this event carries, and no others
  bool operator==(const KeyStroke&) const = default;
};

class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  virtual void post(const std::vector<KeyStroke>& strokes) = 0;
  virtual void prepare() {}
};

}  // namespace hb::app
