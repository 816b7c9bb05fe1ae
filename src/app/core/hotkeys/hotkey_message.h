// Hotkey messages: what `HushBeacon hotkey press|release|toggle`,
// `HushBeacon paste-last` and `HushBeacon undo-last` send the running client
// over its per-user socket, one message per datagram.
//
// A message is one verb, optionally ended by a single "\n": "press" and
// "release" are the edges of the hold shortcut, "toggle" a press of the
// toggle shortcut, "paste-last" and "undo-last" a press of those two
// commands. Anything else (other words, letter case, spaces, bytes after the
// newline, more than kMaxHotkeyMessage bytes) does not parse: the socket
// drops it. The parser reads only the span it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/ports/shortcut_source.h"

namespace hb::app {

struct HotkeyMessage {
  ShortcutId id = ShortcutId::hold;
  ShortcutEdge edge = ShortcutEdge::press;
  bool operator==(const HotkeyMessage&) const = default;
};

// The longest message that can parse ("paste-last\n"); the socket reads a
// little more so that a longer one is seen as too long rather than cut to fit.
inline constexpr std::size_t kMaxHotkeyMessage = 11;

std::optional<HotkeyMessage> parseHotkeyMessage(std::span<const std::uint8_t> bytes);
// The verb of the command line ("press", "release", "toggle", "paste-last",
// "undo-last") as its message ("press\n"); absent for any other word.
std::optional<std::string> hotkeyMessageForVerb(std::string_view verb);

}  // namespace hb::app
