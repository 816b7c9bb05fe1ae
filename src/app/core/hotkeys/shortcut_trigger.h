// The trigger text a desktop's shortcut settings understand, made from our
// hotkey text: modifiers CTRL, ALT, SHIFT and LOGO and one key named as an
// xkbcommon keysym, joined by "+" ("ctrl+alt+space" -> "CTRL+ALT+space",
// "cmd+shift+f13" -> "SHIFT+LOGO+F13"). Modifiers come in that fixed order.
//
// Absent when the text does not parse, names no key other than modifiers
// (desktops bind a key, not a modifier alone), or holds the function
// modifier, which no desktop can bind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ports/keys.h"

namespace hb::app {

std::optional<std::string> shortcutTrigger(std::string_view hotkey);

// The xkbcommon keysym name of one of our key codes ("space", "Return",
// "F13", "a"); absent for a code no hotkey text names.
std::optional<std::string> keysymName(KeyCode code);

}  // namespace hb::app
