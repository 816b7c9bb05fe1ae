// ShortcutSource: the client's hotkeys delivered as whole shortcuts by
// something outside it, where the client cannot watch the keyboard itself
// (a Wayland session): a desktop portal that binds global shortcuts, or a
// compositor key binding that runs `HushBeacon hotkey press|release|toggle`.
//
// bind() replaces every earlier binding with `bindings` and from then on
// delivers each edge of a bound shortcut to `handler`: press and release for
// the hold shortcut, press alone for the others (toggle, paste last, undo
// last: a release of them is delivered too and may be ignored). The texts are our hotkey specifications
// ("ctrl+alt+space"); a source that lets the desktop choose the keys passes
// them on as the preferred trigger, one that cannot (a compositor binding
// configured by the user) ignores them. unbind() drops the bindings; no
// handler runs after it returns.
//
// describe() names the backend for the log, the permissions check and the
// preferences ("GlobalShortcuts portal", "compositor key binding").
//
// Threading: main loop only; the handler runs on the main loop.
// Ownership: owned by the application's wiring; outlives its users.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hb::app {

enum class ShortcutId { hold, toggle, pasteLast, undoLast };
enum class ShortcutEdge { press, release };

// The shortcut's name for the log and for a portal's list of shortcuts.
inline const char* shortcutName(ShortcutId id) {
  switch (id) {
    case ShortcutId::hold: return "hold";
    case ShortcutId::toggle: return "toggle";
    case ShortcutId::pasteLast: return "paste-last";
    case ShortcutId::undoLast: return "undo-last";
  }
  return "hold";
}

struct ShortcutBinding {
  ShortcutId id = ShortcutId::hold;
  std::string hotkey;       // our specification text, e.g. "ctrl+alt+space"
  std::string description;  // shown by desktops that list an app's shortcuts
  bool operator==(const ShortcutBinding&) const = default;
};

class ShortcutSource {
 public:
  using Handler = std::function<void(ShortcutId, ShortcutEdge)>;

  virtual ~ShortcutSource() = default;
  virtual void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) = 0;
  virtual void unbind() = 0;
  virtual std::string describe() const = 0;
};

}  // namespace hb::app
