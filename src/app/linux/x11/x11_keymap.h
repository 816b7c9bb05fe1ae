// X11Keymap: the X server's keyboard mapping seen through our key space.
//
// Each X keycode is named by the keysym of its unshifted level in the first
// group (XKB), so the key that types "a" is a (0) whatever the layout puts on
// it, and Shift does not turn "1" into another key. Keysyms map onto the key
// codes the hotkey texts name (letters, digits, punctuation, return, tab,
// space, backspace, escape, f1..f20, navigation) plus Insert and forward
// Delete; every other key has no code. Layouts commonly give F13..F20 media
// keysyms (XF86Tools, ...), so a key the server names FK13..FK20 counts as
// that function key when its keysym has no code of its own.
//
// Modifier keys map to modifier bits and to the left/right key codes a
// flagsChanged event carries: Shift, Control, Alt and Meta (option), Super and
// Hyper (command). X has no fn key, so kFunction never appears.
//
// The reverse direction (our key code or modifier bit -> X keycode) serves the
// XTest injector; when several X keycodes carry a keysym, the lowest one wins.
//
// A keymap is a plain value: read() takes one snapshot from a display, and a
// holder reads a new one when the server reports a mapping change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/ports/keys.h"
#include "base/error.h"

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace hb::app {

// A modifier key: its bit, and the key code flagsChanged events carry for it.
struct X11ModifierKey {
  ModifierFlags flag = 0;
  KeyCode keyCode = 0;
  bool operator==(const X11ModifierKey&) const = default;
};

// The fixed tables, usable without a display.
std::optional<KeyCode> keyCodeForKeysym(unsigned long keysym);
std::optional<X11ModifierKey> modifierForKeysym(unsigned long keysym);
// XKB key names ("FK13") of the function keys that layouts rebind.
std::optional<KeyCode> keyCodeForKeyName(std::string_view xkbKeyName);

class X11Keymap {
 public:
  // One X keycode as the server maps it: the unshifted keysym of group 0
  // (0 for none) and the XKB key name (up to four characters, may be empty).
  struct Entry {
    unsigned xKeycode = 0;
    unsigned long keysym = 0;
    std::string name;
  };

  X11Keymap() = default;
  // Reads the current mapping of the core keyboard. Fails when the server
  // lacks XKB or refuses the request.
  static Result<X11Keymap> read(_XDisplay* display);
  // Builds a keymap from explicit entries; keycodes outside 8..255 are ignored.
  static X11Keymap fromEntries(std::span<const Entry> entries);

  // Our code for an X keycode; absent for modifiers and unmapped keys.
  std::optional<KeyCode> keyCode(unsigned xKeycode) const;
  // The modifier an X keycode carries, if it is a modifier key.
  std::optional<X11ModifierKey> modifier(unsigned xKeycode) const;
  // The X keycode that produces our key code; absent when no key does.
  std::optional<unsigned> xKeycode(KeyCode code) const;
  // The X keycode to press for one modifier bit (the left key preferred);
  // absent for kFunction and for modifiers the keyboard lacks.
  std::optional<unsigned> xKeycodeForModifier(ModifierFlags flag) const;

 private:
  static constexpr unsigned kKeycodes = 256;
  struct Slot {
    std::optional<KeyCode> code;
    bool codeByName = false;  // found through the key name, not the keysym
    std::optional<X11ModifierKey> modifier;
    int modifierRank = 0;  // lower is preferred when pressing the modifier
  };
  std::array<Slot, kKeycodes> slots_{};
};

}  // namespace hb::app
