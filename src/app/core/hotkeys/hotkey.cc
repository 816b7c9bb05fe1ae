/*
 * Parses hotkey strings such as "ctrl+shift+space" into modifier flags plus at most one key code,
 * then drives two kinds of listener from key events. HoldHotkey posts onPress once when the key
 * and the modifiers are both down, and onRelease once when either lets go. ToggleHotkey posts
 * onToggle on each matching key-down. In start(), each registers global and local monitors; these
 * reach the hotkey through weak pointers, so a destroyed object ignores late events. The monitors
 * are removed in stop() and in the destructors. Callbacks run through MainLoop::post, never inside
 * the event handler.
 */
#include "app/core/hotkeys/hotkey.h"

#include "app/core/text/text.h"
#include "base/strings.h"

namespace hb::app {

std::string HotkeyParse::ParseError::errorDescription() const {
  switch (kind) {
    case Kind::multipleNonModifierKeys: return "multiple non-modifier keys in hotkey: " + text;
    case Kind::unknownToken: return "unknown key in hotkey: " + text;
    case Kind::empty: return "empty hotkey: " + text;
  }
  // Reached only for a value outside the enum; the raw text is returned.
  return text;
}

// Several spellings map to the same flag, so "cmd", "command", "meta" and "win" all set kCommand.
// The table is built once, on first use.
const std::map<std::string, ModifierFlags, std::less<>>& HotkeyParse::modifierFlags() {
  // clang-format off
  static const std::map<std::string, ModifierFlags, std::less<>> table{
      {"cmd", Modifier::kCommand},   {"command", Modifier::kCommand}, {"meta", Modifier::kCommand},
      {"win", Modifier::kCommand},   {"alt", Modifier::kOption},      {"option", Modifier::kOption},
      {"opt", Modifier::kOption},    {"ctrl", Modifier::kControl},    {"control", Modifier::kControl},
      {"shift", Modifier::kShift},   {"fn", Modifier::kFunction},     {"function", Modifier::kFunction},
  };
  // clang-format on
  return table;
}

// Several names share one code, such as "return" and "enter", or "delete" and "backspace".
const std::map<std::string, KeyCode, std::less<>>& HotkeyParse::keyCodes() {
  // clang-format off
  static const std::map<std::string, KeyCode, std::less<>> table{
      // Letters.
      {"a", 0}, {"s", 1}, {"d", 2}, {"f", 3}, {"h", 4}, {"g", 5}, {"z", 6}, {"x", 7}, {"c", 8}, {"v", 9},
      {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32},
      {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
      // Digits.
      {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26}, {"8", 28},
      {"0", 29},
      // Punctuation.
      {"=", 24}, {"-", 27}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41}, {"\\", 42}, {",", 43}, {"/", 44},
      {".", 47}, {"`", 50},
      // Named keys.
      {"return", 36}, {"enter", 36}, {"tab", 48}, {"space", 49}, {"delete", 51}, {"backspace", 51},
      {"escape", 53}, {"esc", 53},
      // Function keys.
      {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98}, {"f8", 100},
      {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105}, {"f14", 107}, {"f15", 113},
      {"f16", 106}, {"f17", 64}, {"f18", 79}, {"f19", 80}, {"f20", 90},
      // Navigation.
      {"home", 115}, {"pageup", 116}, {"end", 119}, {"pagedown", 121}, {"left", 123}, {"right", 124},
      {"down", 125}, {"up", 126},
  };
  // clang-format on
  return table;
}

HotkeyParse::Outcome HotkeyParse::parse(std::string_view spec) {
  std::vector<std::string> pieces;
  // Empty pieces are dropped, so "ctrl++a" and "+a" parse like "ctrl+a" and "a".
  for (std::string& p : split(spec, '+')) {
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) return ParseError{ParseError::Kind::empty, std::string(spec)};
  Parsed out;
  for (const std::string& piece : pieces) {
    // Lower-cased beyond ASCII, so an unknown token is reported as the
    // user's letter in lower case ("É" as "é").
    const std::string token = toLowerUnicode(trimChars(piece, " <>"));
    // A piece made only of spaces or brackets is skipped rather than reported as unknown.
    if (token.empty()) continue;
    if (auto m = modifierFlags().find(token); m != modifierFlags().end()) {
      out.modifiers |= m->second;
      continue;
    }
    if (auto k = keyCodes().find(token); k != keyCodes().end()) {
      // A second non-modifier key fails, and even "a+a" fails here; the error carries the whole
      // spec. A repeated modifier only sets its bit again.
      if (out.keyCode) return ParseError{ParseError::Kind::multipleNonModifierKeys, std::string(spec)};
      out.keyCode = k->second;
      continue;
    }
    // An unknown key is reported as the lower-cased token, not as the whole spec.
    return ParseError{ParseError::Kind::unknownToken, token};
  }
  // Reached when every piece trimmed to nothing; for example, "< >" yields the empty error.
  if (out.modifiers == 0 && !out.keyCode) return ParseError{ParseError::Kind::empty, std::string(spec)};
  return out;
}

// ---- HoldHotkey ----

std::variant<std::shared_ptr<HoldHotkey>, HotkeyParse::ParseError> HoldHotkey::make(
    std::string_view spec, Callback onPress, Callback onRelease, KeyEventSource& events, MainLoop& loop) {
  auto parsed = HotkeyParse::parse(spec);
  if (!parsed.ok()) return parsed.error();
  return std::make_shared<HoldHotkey>(parsed.value(), std::move(onPress), std::move(onRelease), events, loop);
}

// modsOK_ starts true when no modifier is required, and keyDown_ starts true when there is no key,
// so a key-only or modifier-only hotkey needs just the other half.
HoldHotkey::HoldHotkey(const HotkeyParse::Parsed& parsed, Callback onPress, Callback onRelease, KeyEventSource& events,
                       MainLoop& loop)
    : required_(parsed.modifiers),
      keyCode_(parsed.keyCode),
      onPress_(std::move(onPress)),
      onRelease_(std::move(onRelease)),
      events_(events),
      loop_(loop),
      modsOK_(parsed.modifiers == 0),
      keyDown_(!parsed.keyCode) {}

HoldHotkey::~HoldHotkey() {
  for (MonitorId id : monitors_) events_.removeMonitor(id);
  for (MonitorId id : localMonitors_) events_.removeMonitor(id);
}

// stop() runs first, so a second start() does not register twice and any held state is cleared.
// The object must be owned by a shared_ptr (make() does this); otherwise weak_from_this is empty
// and every event is ignored.
void HoldHotkey::start() {
  stop();
  std::weak_ptr<HoldHotkey> weak = weak_from_this();
  for (KeyEventKind kind : {KeyEventKind::keyDown, KeyEventKind::keyUp, KeyEventKind::flagsChanged}) {
    if (auto id = events_.addMonitor(MonitorScope::global, kind, [weak](const KeyEvent& e) {
          if (auto self = weak.lock()) self->handle(e);
          // Returning false lets the event pass on.
          return false;
        })) {
      // A monitor the source refuses (no id returned) is simply not recorded.
      monitors_.push_back(*id);
    }
    if (auto id = events_.addMonitor(MonitorScope::local, kind, [weak](const KeyEvent& e) {
          if (auto self = weak.lock()) self->handle(e);
          return false;  // passed on unchanged
        })) {
      localMonitors_.push_back(*id);
    }
  }
}

void HoldHotkey::stop() {
  for (MonitorId id : monitors_) events_.removeMonitor(id);
  for (MonitorId id : localMonitors_) events_.removeMonitor(id);
  monitors_.clear();
  localMonitors_.clear();
  // Bumping epoch_ cancels a press that was posted but has not yet run; onRelease below runs at
  // once, and the stale press then finds a different epoch and does nothing.
  ++epoch_;
  if (active_) {
    active_ = false;
    if (onRelease_) onRelease_();
  }
  // Restores the constructor's starting state, so the next start() begins with nothing held.
  modsOK_ = required_ == 0;
  keyDown_ = !keyCode_;
}

void HoldHotkey::handle(const KeyEvent& e) {
  switch (e.kind) {
    case KeyEventKind::keyDown:
    case KeyEventKind::keyUp:
      // Only the hotkey's own key changes keyDown_; other keys return without a check.
      if (!keyCode_ || e.keyCode != *keyCode_) return;
      keyDown_ = e.kind == KeyEventKind::keyDown;
      break;
    case KeyEventKind::flagsChanged:
      modsOK_ = modifiersSatisfied(required_, e.flags);
      // For a modifier-only hotkey, the modifiers alone decide whether it is held.
      if (!keyCode_) keyDown_ = modsOK_;
      break;
  }
  check();
}

void HoldHotkey::check() {
  if (keyDown_ && modsOK_) {
    // Further key-downs while the hotkey is held do not post again.
    if (active_) return;
    active_ = true;
    std::weak_ptr<HoldHotkey> weak = weak_from_this();
    // The press captures epoch_ at posting time, so a stop() between posting and running drops it.
    loop_.post([weak, epoch = epoch_] {
      auto self = weak.lock();
      if (self && self->epoch_ == epoch && self->onPress_) self->onPress_();
    });
  } else if (active_) {
    active_ = false;
    // The release is posted without an epoch check, after any press posted earlier on the same
    // loop.
    if (onRelease_) loop_.post(onRelease_);
  }
}

// ---- ToggleHotkey ----

std::variant<std::shared_ptr<ToggleHotkey>, HotkeyParse::ParseError> ToggleHotkey::make(std::string_view spec,
                                                                                        Callback onToggle,
                                                                                        KeyEventSource& events,
                                                                                        MainLoop& loop) {
  auto parsed = HotkeyParse::parse(spec);
  if (!parsed.ok()) return parsed.error();
  return std::make_shared<ToggleHotkey>(parsed.value(), std::move(onToggle), events, loop);
}

ToggleHotkey::ToggleHotkey(const HotkeyParse::Parsed& parsed, Callback onToggle, KeyEventSource& events, MainLoop& loop)
    : required_(parsed.modifiers),
      keyCode_(parsed.keyCode),
      onToggle_(std::move(onToggle)),
      events_(events),
      loop_(loop) {}

ToggleHotkey::~ToggleHotkey() {
  for (MonitorId id : monitors_) events_.removeMonitor(id);
  for (MonitorId id : localMonitors_) events_.removeMonitor(id);
}

void ToggleHotkey::start() {
  stop();
  std::weak_ptr<ToggleHotkey> weak = weak_from_this();
  if (auto id = events_.addMonitor(MonitorScope::global, KeyEventKind::keyDown, [weak](const KeyEvent& e) {
        if (auto self = weak.lock()) self->handle(e);
        return false;
      })) {
    monitors_.push_back(*id);
  }
  if (auto id = events_.addMonitor(MonitorScope::local, KeyEventKind::keyDown, [weak](const KeyEvent& e) {
        if (auto self = weak.lock()) self->handle(e);
        return false;
      })) {
    localMonitors_.push_back(*id);
  }
}

void ToggleHotkey::stop() {
  for (MonitorId id : monitors_) events_.removeMonitor(id);
  for (MonitorId id : localMonitors_) events_.removeMonitor(id);
  monitors_.clear();
  localMonitors_.clear();
}

void ToggleHotkey::handle(const KeyEvent& e) {
  // Only key-downs count. A modifier-only hotkey has no keyCode_, so it never toggles.
  if (e.kind != KeyEventKind::keyDown) return;
  if (!keyCode_ || e.keyCode != *keyCode_ || !modifiersSatisfied(required_, e.flags)) return;
  if (onToggle_) loop_.post(onToggle_);
}

}  // namespace hb::app
