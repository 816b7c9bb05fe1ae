// WaylandKeyInjector: synthetic keystrokes through the virtual-keyboard
// protocol of wlroots compositors.
//
// The virtual keyboard is a keyboard of its own in the compositor, with its
// own keymap and modifier state: the modifiers the user physically holds on
// another keyboard are not part of its events, so nothing needs releasing
// first. At creation it uploads a small keymap of our own holding just the
// keys we press (Shift, Ctrl, Alt, Super, V, Insert, Return and a few editing
// keys), so the key numbers we send mean the same keys whatever layout the
// user has. For each stroke the modifiers its flags carry go down (key events
// and the modifier state) before the key goes down and up after it goes up,
// so every key event carries exactly those modifiers. A key outside the
// keymap is skipped; nothing stays pressed after post().
//
// Without the protocol (or when the keymap cannot be made) the injector is
// inert and post() drops the strokes silently, as the port allows.
//
// Threading: post() on the main loop; the protocol work runs on the
// connection's thread through WaylandConnection::run().
// Ownership: owned by the application's wiring; the connection outlives it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/linux/wayland/wayland_connection.h"
#include "app/ports/key_injector.h"

struct zwp_virtual_keyboard_v1;

namespace hb::app {

class WaylandKeyInjector final : public KeyInjector {
 public:
  explicit WaylandKeyInjector(WaylandConnection& connection);
  ~WaylandKeyInjector() override;
  WaylandKeyInjector(const WaylandKeyInjector&) = delete;
  WaylandKeyInjector& operator=(const WaylandKeyInjector&) = delete;

  // Whether the compositor offers what pasting needs: a seat and the
  // virtual keyboard manager.
  static bool available(const WaylandConnection::Globals& globals) { return globals.seat && globals.virtualKeyboard; }

  // False when this injector has no virtual keyboard and drops everything.
  bool connected() const { return keyboard_ != nullptr; }

  void post(const std::vector<KeyStroke>& strokes) override;

  // The evdev key number our keymap gives `keyCode`, if it has the key.
  static std::optional<std::uint32_t> evdevKey(KeyCode keyCode);
  // The keymap we upload, compiled and written out by xkbcommon; empty when
  // it does not compile.
  static std::string keymapText();

 private:
  WaylandConnection& connection_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;  // connection's thread only
  // The real-modifier mask of each injectable modifier, in kInjectable order.
  std::uint32_t modMasks_[4] = {};
};

}  // namespace hb::app
