/*
 * Maps the five command-line verbs to hotkey messages and back. parseHotkeyMessage checks the size
 * first, strips one trailing newline and looks the rest up with messageOf. hotkeyMessageForVerb
 * uses the same lookup to accept a verb before it adds the newline, so both directions agree on
 * the same words.
 */
#include "app/core/hotkeys/hotkey_message.h"

namespace hb::app {

namespace {

std::optional<HotkeyMessage> messageOf(std::string_view verb) {
  if (verb == "press") return HotkeyMessage{ShortcutId::hold, ShortcutEdge::press};
  if (verb == "release") return HotkeyMessage{ShortcutId::hold, ShortcutEdge::release};
  if (verb == "toggle") return HotkeyMessage{ShortcutId::toggle, ShortcutEdge::press};
  if (verb == "paste-last") return HotkeyMessage{ShortcutId::pasteLast, ShortcutEdge::press};
  if (verb == "undo-last") return HotkeyMessage{ShortcutId::undoLast, ShortcutEdge::press};
  return std::nullopt;
}

}  // namespace

std::optional<HotkeyMessage> parseHotkeyMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxHotkeyMessage) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only one newline is removed, so "press\n\n" still ends in a newline after this step and fails
  // the exact-match lookup.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return messageOf(text);
}

std::optional<std::string> hotkeyMessageForVerb(std::string_view verb) {
  if (!messageOf(verb)) return std::nullopt;
  return std::string(verb) + "\n";
}

}  // namespace hb::app
