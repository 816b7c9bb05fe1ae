/*
 * Converts hotkey text to a desktop trigger. The text goes through HotkeyParse::parse, its key
 * code is named through the keysymName table, and the set modifier bits become prefixes in a fixed
 * order.
 */
#include "app/core/hotkeys/shortcut_trigger.h"

#include <map>

#include "app/core/hotkeys/hotkey.h"

namespace hb::app {

// Codes absent from this table get no name, so shortcutTrigger returns nothing for them.
std::optional<std::string> keysymName(KeyCode code) {
  // clang-format off
  static const std::map<KeyCode, const char*> names{
      {0, "a"}, {1, "s"}, {2, "d"}, {3, "f"}, {4, "h"}, {5, "g"}, {6, "z"}, {7, "x"}, {8, "c"}, {9, "v"},
      {11, "b"}, {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"}, {16, "y"}, {17, "t"}, {31, "o"}, {32, "u"},
      {34, "i"}, {35, "p"}, {37, "l"}, {38, "j"}, {40, "k"}, {45, "n"}, {46, "m"},
      {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {22, "6"}, {23, "5"}, {25, "9"}, {26, "7"}, {28, "8"},
      {29, "0"},
      {24, "equal"}, {27, "minus"}, {30, "bracketright"}, {33, "bracketleft"}, {39, "apostrophe"},
      {41, "semicolon"}, {42, "backslash"}, {43, "comma"}, {44, "slash"}, {47, "period"}, {50, "grave"},
      {36, "Return"}, {48, "Tab"}, {49, "space"}, {51, "BackSpace"}, {53, "Escape"},
      {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"},
      {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"},
      {106, "F16"}, {64, "F17"}, {79, "F18"}, {80, "F19"}, {90, "F20"},
      {115, "Home"}, {116, "Prior"}, {119, "End"}, {121, "Next"}, {123, "Left"}, {124, "Right"},
      {125, "Down"}, {126, "Up"},
  };
  // clang-format on
  auto it = names.find(code);
  if (it == names.end()) return std::nullopt;
  return std::string(it->second);
}

std::optional<std::string> shortcutTrigger(std::string_view hotkey) {
  const HotkeyParse::Outcome parsed = HotkeyParse::parse(hotkey);
  // A hotkey made only of modifiers has no key code and yields nothing.
  if (!parsed.ok() || !parsed.value().keyCode) return std::nullopt;
  const ModifierFlags mods = parsed.value().modifiers;
  // A function modifier anywhere in the set rejects the whole hotkey rather than being dropped.
  if (mods & Modifier::kFunction) return std::nullopt;
  std::optional<std::string> key = keysymName(*parsed.value().keyCode);
  if (!key) return std::nullopt;
  std::string out;
  // Example: ctrl+alt+space has kControl and kOption set, giving "CTRL+" then "ALT+", then the
  // keysym "space", for "CTRL+ALT+space". Bits other than these four add nothing.
  for (auto [flag, name] : {std::pair{Modifier::kControl, "CTRL"}, std::pair{Modifier::kOption, "ALT"},
                            std::pair{Modifier::kShift, "SHIFT"}, std::pair{Modifier::kCommand, "LOGO"}}) {
    if (mods & flag) out += std::string(name) + "+";
  }
  return out + *key;
}

}  // namespace hb::app
