// Our key codes and modifier bits as Linux evdev key codes, the codes a
// desktop's remote keyboard takes (not X keycodes: those are evdev + 8).
#pragma once

#include <optional>
#include <vector>

#include "app/ports/keys.h"

namespace hb::app {

// Absent for a key code no keyboard key of ours stands for.
std::optional<int> evdevKey(KeyCode code);
// The left-hand key of each modifier bit set in `flags`, in the order Ctrl,
// Alt, Shift, Super; the function modifier has no key and is left out.
std::vector<int> evdevModifiers(ModifierFlags flags);

}  // namespace hb::app
