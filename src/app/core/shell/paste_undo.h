// PasteUndo: takes back the text that the last paste inserted, by pressing
// BackSpace once for every character the target counts, and only where that
// erases exactly that text.
//
// pasted() is told of every paste that pressed keys (a dictation, "paste
// last", "paste again"): the text and the strokes posted. It remembers the
// text and the window that had the focus at the keystroke, and from then on
// whether a key was typed: global and local key-down monitors watch the
// keyboard, as the hotkey monitors do. Every key going down counts, except
//  - the key-downs of our own strokes: each key-down stroke posted (the paste
//    chord, the BackSpaces of an undo) is expected back once, within
//    kOwnStrokeWindow, and is not the user's typing;
//  - the key-downs of the client's own hotkeys (setOwnHotkeys): the key of a
//    hotkey pressed with its modifiers, the undo hotkey's own included.
// Modifier keys alone never count: they type nothing.
//
// undo() presses BackSpace (no modifiers) through the KeyInjector as many
// times as backspacesToErase() says, when there is a remembered paste, the
// keyboard can be watched, the window with the focus is the one that
// received the paste, nothing was typed since, and the text has at most
// kMaxCharacters code points. Otherwise it presses nothing and says why.
// Either way the paste is forgotten: a second undo has nothing to undo, and a
// refused undo is not tried again once the caret may have moved in ways the
// keys do not tell (a click back into the window).
//
// Threading: main loop only; the monitors' handlers run there too.
// Ownership: the KeyEventSource, the KeyInjector, the loop and the optional
// ports outlive this object; the destructor removes its monitors.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/hotkeys/hotkey.h"
#include "app/ports/focused_window.h"
#include "app/ports/key_event_source.h"
#include "app/ports/key_injector.h"
#include "app/ports/unicode_text.h"
#include "base/error.h"
#include "base/main_loop.h"

namespace hb::app {

// How many BackSpace presses erase `text` just inserted at the caret of a
// window, `terminal` when the window is a terminal emulator; or why no count
// can be trusted. What one BackSpace erases differs between targets (found by
// pressing it after pasting into each): a Qt line edit erases one code point
// (an emoji with its skin tone takes two presses, "e" with a combining accent
// two); a GTK 3 entry one grapheme cluster for Latin, Cyrillic and Greek
// letters with their marks and for emoji sequences (one press each), but one
// code point of a Hangul or Devanagari cluster; bash's line editor in a
// terminal one code point together with the zero-width code points after it
// (a combining accent goes with its letter, the joiners of an emoji sequence
// with the emoji before them; a skin tone or a flag's second half is a press
// of its own). Hence:
//  - in a terminal, one press per code point when none is zero-width;
//  - elsewhere, one press per code point when every cluster of the text is
//    one code point and the first does not join the character before the
//    caret (Qt and GTK agree there);
//  - anything else is refused, and so is a text holding a control character
//    (a line break, a tab), which targets insert in ways of their own.
Result<std::size_t> backspacesToErase(std::string_view text, bool terminal, const UnicodeText& unicode);

// True for the window classes of terminal emulators (compared without
// letter case): xterm and its kin, the desktops' own terminals, and any class
// naming itself a terminal.
bool isTerminalClass(std::string_view windowClass);

class PasteUndo {
 public:
  static constexpr std::size_t kMaxCharacters = 2000;
  // How long a key-down of our own strokes is waited for; the display server
  // reports it within milliseconds.
  static constexpr std::chrono::milliseconds kOwnStrokeWindow{2000};

  struct Env {
    KeyEventSource& keys;
    KeyInjector& keystrokes;
    MainLoop& loop;
    const UnicodeText& unicode;
    // Absent where the focused window cannot be told: every undo is refused.
    FocusedWindow* focus = nullptr;
  };

  explicit PasteUndo(Env env);
  ~PasteUndo();
  PasteUndo(const PasteUndo&) = delete;
  PasteUndo& operator=(const PasteUndo&) = delete;

  // A paste posted `strokes` to insert `text` into the focused window.
  void pasted(const std::string& text, const std::vector<KeyStroke>& strokes);
  // The hotkeys whose key-downs are not typing.
  void setOwnHotkeys(std::vector<HotkeyParse::Parsed> hotkeys) { ownHotkeys_ = std::move(hotkeys); }
  // Erases the last paste; the number of BackSpaces pressed, or why none were.
  Result<std::size_t> undo();

 private:
  struct Last {
    std::string text;
    Result<WindowIdentity> window;
    bool typed = false;
  };
  struct Expected {
    KeyCode keyCode;
    std::chrono::steady_clock::time_point until;
  };

  void watch();
  void expect(const std::vector<KeyStroke>& strokes);
  void onKeyDown(const KeyEvent& e);
  Result<std::size_t> check(const Last& last);

  Env env_;
  std::optional<MonitorId> globalMonitor_, localMonitor_;
  std::vector<HotkeyParse::Parsed> ownHotkeys_;
  std::deque<Expected> expected_;
  std::optional<Last> last_;
};

}  // namespace hb::app
