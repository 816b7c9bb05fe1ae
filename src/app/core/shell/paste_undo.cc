/*
 * Counts the BackSpaces that erase a just-pasted text and presses them on request, guarded by a
 * record of the paste. pasted() stores the text and the focused window and queues the key-downs to
 * expect back. The key-down monitors feed onKeyDown(), which absorbs those expected key-downs and
 * the client's own hotkeys, and marks any other key as typing. undo() takes the record, checks it
 * in check(), and posts BackSpace down/up pairs, expecting them too so they are not counted as
 * typing.
 */
#include "app/core/shell/paste_undo.h"

#include <algorithm>
#include <array>

#include "app/core/text/text.h"
#include "base/strings.h"

namespace hb::app {

namespace {

// Covers the C0 controls below space and DEL through the C1 range; a tab, line feed or carriage
// return falls here.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<std::size_t> backspacesToErase(std::string_view text, bool terminal, const UnicodeText& unicode) {
  const auto codePoints = decodeUTF8(text);
  if (!codePoints) return Error("the dictation is not valid UTF-8");
  const std::u32string& cps = *codePoints;
  if (std::any_of(cps.begin(), cps.end(), isControl)) {
    return Error("the dictation holds a line break or a tab, which applications insert in ways of their own");
  }
  if (terminal) {
    if (std::any_of(cps.begin(), cps.end(), [&](char32_t c) { return unicode.zeroWidth(c); })) {
      return Error(
          "the dictation holds a mark that joins the character before it, which programs in a terminal "
          "erase in ways of their own");
    }
    // Example: "né" with a precomposed é is two code points, none zero-width, so two presses. With
    // a combining accent the accent is zero-width and the text is refused.
    return cps.size();
  }
  // A letter before the text: a first code point that would join the
  // character before the caret joins it here too, and the count falls short.
  std::string probe = "a";
  probe += text;
  // Example: "hi" gives the probe "ahi", which has 3 clusters, equal to 2 + 1, so 2 presses. A
  // text starting with a combining mark merges into the "a", the probe has fewer clusters, and the
  // text is refused.
  if (unicode.graphemeClusters(probe) != cps.size() + 1) {
    return Error(
        "the dictation holds characters made of several code points, which applications erase in ways of "
        "their own");
  }
  return cps.size();
}

bool isTerminalClass(std::string_view windowClass) {
  // clang-format off
  static constexpr std::array<std::string_view, 26> kTerminals = {
      "urxvt", "rxvt", "konsole", "alacritty", "kitty", "foot", "footclient", "st", "st-256color", "tilix",
      "com.gexperts.tilix", "terminator", "terminology", "sakura", "guake", "yakuake", "tilda", "kgx",
      "org.gnome.console", "ghostty", "com.mitchellh.ghostty", "contour", "ptyxis", "org.gnome.ptyxis", "blackbox",
      "com.raggesilver.blackbox"};
  // clang-format on
  const std::string name = toLower(windowClass);
  if (name.empty()) return false;
  // Exact names are tried first, then any name containing "terminal" or ending in "term".
  if (std::find(kTerminals.begin(), kTerminals.end(), name) != kTerminals.end()) return true;
  // xterm, uxterm, mlterm, wezterm, cool-retro-term; gnome-terminal,
  // xfce4-terminal, lxterminal, qterminal, io.elementary.terminal.
  return name.find("terminal") != std::string::npos || (name.size() >= 4 && name.ends_with("term"));
}

// Monitors are requested at construction; any refused then are requested again by pasted().
PasteUndo::PasteUndo(Env env) : env_(env) { watch(); }

PasteUndo::~PasteUndo() {
  if (globalMonitor_) env_.keys.removeMonitor(*globalMonitor_);
  if (localMonitor_) env_.keys.removeMonitor(*localMonitor_);
}

// Removed in the destructor, the monitors never outlive this object: their
// handlers may hold it plainly.
void PasteUndo::watch() {
  const auto handler = [this](const KeyEvent& e) {
    onKeyDown(e);
    return false;  // passed on unchanged
  };
  if (!globalMonitor_) globalMonitor_ = env_.keys.addMonitor(MonitorScope::global, KeyEventKind::keyDown, handler);
  if (!localMonitor_) localMonitor_ = env_.keys.addMonitor(MonitorScope::local, KeyEventKind::keyDown, handler);
}

void PasteUndo::expect(const std::vector<KeyStroke>& strokes) {
  // One deadline covers every stroke of a batch. Only key-downs are queued, because the monitors
  // report only key-downs.
  const auto until = env_.loop.now() + kOwnStrokeWindow;
  for (const KeyStroke& s : strokes) {
    if (s.down) expected_.push_back({s.keyCode, until});
  }
}

void PasteUndo::pasted(const std::string& text, const std::vector<KeyStroke>& strokes) {
  // Monitors refused at start (no permission yet) are asked for again.
  watch();
  expect(strokes);
  // A new paste replaces any earlier record and resets typed. Without a focus port the window is
  // stored as an error.
  last_ = Last{text, env_.focus != nullptr ? env_.focus->focused() : Result<WindowIdentity>(Error("no focus")), false};
}

void PasteUndo::onKeyDown(const KeyEvent& e) {
  const auto now = env_.loop.now();
  while (!expected_.empty() && expected_.front().until < now) expected_.pop_front();
  auto own =
      std::find_if(expected_.begin(), expected_.end(), [&](const Expected& x) { return x.keyCode == e.keyCode; });
  // A match consumes one entry, so N expected BackSpace downs absorb exactly N reported ones.
  if (own != expected_.end()) {
    expected_.erase(own);
    return;
  }
  for (const HotkeyParse::Parsed& hotkey : ownHotkeys_) {
    // A hotkey's key pressed with its modifiers is the user invoking the client, not typing.
    if (hotkey.keyCode && *hotkey.keyCode == e.keyCode && modifiersSatisfied(hotkey.modifiers, e.flags)) return;
  }
  // Without a remembered paste, a typed key changes nothing.
  if (last_) last_->typed = true;
}

Result<std::size_t> PasteUndo::check(const Last& last) {
  if (env_.focus == nullptr) return Error("this session cannot tell which window has the focus");
  if (!globalMonitor_) return Error("this session cannot watch the keyboard for typing since the dictation");
  if (!last.window.ok()) return Error::wrap("cannot tell which window received the dictation", last.window.error());
  auto now = env_.focus->focused();
  if (!now.ok()) return Error::wrap("cannot tell which window has the focus", now.error());
  // Window ids are compared, so another window of the same application counts as a different
  // window.
  if (now.value().id != last.window.value().id) {
    return Error("the window that received the dictation no longer has the focus");
  }
  if (last.typed) return Error("a key was pressed since the dictation was pasted");
  if (codePointCount(last.text) > kMaxCharacters) {
    return Error(strformat("the dictation is longer than %zu characters", kMaxCharacters));
  }
  // The terminal choice uses the class of the window that received the paste, which has just been
  // shown to be the focused one.
  return backspacesToErase(last.text, isTerminalClass(last.window.value().windowClass), env_.unicode);
}

Result<std::size_t> PasteUndo::undo() {
  if (!last_) return Error("there is no dictation to undo");
  // The record is taken out before any check, so a refused undo forgets the paste too.
  const Last last = std::move(*last_);
  last_.reset();
  auto count = check(last);
  if (!count.ok()) return count;
  std::vector<KeyStroke> strokes;
  // Each press is a down and an up, so 3 presses post 6 strokes.
  strokes.reserve(2 * count.value());
  for (std::size_t i = 0; i < count.value(); ++i) {
    strokes.push_back({Key::kBackspace, true, 0});
    strokes.push_back({Key::kBackspace, false, 0});
  }
  // Expected before posting, so their key-downs coming back through the monitors are absorbed
  // rather than taken as typing.
  expect(strokes);
  env_.keystrokes.post(strokes);
  return count;
}

}  // namespace hb::app
