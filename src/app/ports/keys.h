// The platform-neutral key space shared by the hotkey, paste and capture code.
//
// Key codes are the 16-bit virtual key codes of an ANSI keyboard as the
// hotkey texts name them (a = 0, v = 9, space = 49, f13 = 105, ...); each
// platform adapter maps its own keys onto them. Modifier flags use the bit
// values below; other bits of an event's flags are ignored by the logic.
#pragma once

#include <cstdint>

namespace hb::app {

using KeyCode = std::uint16_t;
using ModifierFlags = std::uint32_t;

namespace Modifier {
inline constexpr ModifierFlags kShift = 0x20000;
inline constexpr ModifierFlags kControl = 0x40000;
inline constexpr ModifierFlags kOption = 0x80000;
inline constexpr ModifierFlags kCommand = 0x100000;
inline constexpr ModifierFlags kFunction = 0x800000;
// The five modifiers that take part in hotkeys.
inline constexpr ModifierFlags kMask = kShift | kControl | kOption | kCommand | kFunction;
}  // namespace Modifier

namespace Key {
inline constexpr KeyCode kV = 9;
inline constexpr KeyCode kReturn = 36;
inline constexpr KeyCode kTab = 48;
inline constexpr KeyCode kSpace = 49;
inline constexpr KeyCode kBackspace = 51;
inline constexpr KeyCode kEscape = 53;
inline constexpr KeyCode kForwardDelete = 117;
// The key in Insert's place on a PC keyboard (Help on an ANSI Apple one).
inline constexpr KeyCode kInsert = 114;
}  // namespace Key

}  // namespace hb::app
