// X11KeyInjector: synthetic keystrokes through the XTest extension.
//
// post() first releases every modifier key the server has down (the user's
// hotkey, Ctrl+Alt say, would otherwise turn a Shift+Insert paste into
// Ctrl+Alt+Shift+Insert), then for each stroke presses exactly the modifiers
// its flags carry before the key goes down and releases them after the key
// goes up, so every key event carries those modifiers and no others. Keys are
// found through the keyboard mapping read at each post(), so a layout change
// is always followed. A stroke whose key the keyboard lacks is skipped; the
// function modifier has no X key and is left out. Keys the user still holds
// are not pressed again afterwards: the server then sees them up until they
// are pressed anew.
//
// Without a display or without XTest the injector is inert and post() drops
// the strokes silently, as the port allows.
//
// Threading: one connection of its own; post() runs on the main loop only.
// Ownership: owned by the application's wiring.
#pragma once

#include <string>
#include <vector>

#include "app/ports/key_injector.h"

struct _XDisplay;

namespace hb::app {

class X11KeyInjector final : public KeyInjector {
 public:
  // Opens `displayName` (empty: $DISPLAY); stays inert when that fails or
  // the server has no XTest.
  explicit X11KeyInjector(const std::string& displayName = {});
  ~X11KeyInjector() override;
  X11KeyInjector(const X11KeyInjector&) = delete;
  X11KeyInjector& operator=(const X11KeyInjector&) = delete;

  // True when the display opens and offers XTest: the capability pasting
  // needs.
  static bool available(const std::string& displayName = {});

  // False when this injector found no usable display and drops everything.
  bool connected() const { return dpy_ != nullptr; }

  void post(const std::vector<KeyStroke>& strokes) override;

 private:
  _XDisplay* dpy_ = nullptr;
};

}  // namespace hb::app
