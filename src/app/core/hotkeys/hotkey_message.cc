#include "app/core/hotkeys/hotkey_message.h"

namespace hb::app {

std::optional<HotkeyMessage> parseHotkeyMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxHotkeyMessage) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text == "press") return HotkeyMessage{ShortcutId::hold, ShortcutEdge::press};
  if (text == "release") return HotkeyMessage{ShortcutId::hold, ShortcutEdge::release};
  if (text == "toggle") return HotkeyMessage{ShortcutId::toggle, ShortcutEdge::press};
  return std::nullopt;
}

std::optional<std::string> hotkeyMessageForVerb(std::string_view verb) {
  if (verb == "press" || verb == "release" || verb == "toggle") return std::string(verb) + "\n";
  return std::nullopt;
}

}  // namespace hb::app
