// Paster: delivers dictated text to the focused application through the
// clipboard, the way a user would.
//
// paste() saves every pasteboard it was given (on X11: CLIPBOARD and
// PRIMARY), puts the text on each, waits 50 ms so the change is visible, and
// presses the paste chord. Later it puts the saved content back. The restore
// must not come before the target has read the text, or the target pastes the
// user's old clipboard instead: so it waits at least 200 ms after the
// keystroke and then until some pasteboard reports that its content was
// fetched, looking again every 50 ms, and restores anyway 1 s after the
// keystroke (a target that never reads, or a platform that cannot tell).
// Only reads after the keystroke count: a clipboard manager copies our text
// the moment it appears, and the restore must not wait for that read alone.
// A pasteboard that offered no item list at all is not restored (the text
// stays); an empty one is restored to empty.
//
// The snapshots of one paste have one budget: kSnapshotTime in all and
// kSnapshotBytes kept in all. Plain-text types are read first. A type whose
// read fails, or that the budget no longer covers, is left out (and logged:
// it is lost, since taking the clipboard over ends its owner's offer). When
// a pasteboard advertised content of which nothing could be read, its
// snapshot is absent: putting back an empty clipboard would only claim that
// the user had nothing, so it keeps the dictated text instead.
//
// When the paster is destroyed (the client quits) with a restore still due,
// the restore runs at once: the target has had its chance, and the dictated
// text would otherwise be the last thing the user's clipboard held.
//
// Two pastes before the restore: the second one does not snapshot the
// pasteboards (they hold the first dictated text); it takes over the pending
// snapshots and starts the wait afresh from its own keystroke. So what
// remains at the end is always the user's own clipboard.
//
// setOnPasted: told of every paste that pressed the chord, once the strokes
// are posted, with the text and those strokes (an undo erases the text and
// knows the strokes for its own when they come back as key events).
//
// Copy only (setCopyOnly): where no keystroke can reach other applications,
// paste() puts the text on the pasteboards and leaves it there, since the
// user pastes it later by hand; it presses nothing, restores nothing, and
// tells `onCopied` so the user can be asked to paste.
//
// Threading: main loop only. paste() blocks the loop for the snapshots (at
// most their budget plus one read's own bound in the adapter) and the 50 ms
// wait (through the injected Clock); the restore runs from main-loop timers,
// so it never waits behind other work and needs no lock. Timers hold the
// paster's state weakly and are cancelled with the paster: nothing is
// restored by them once it is gone. All ports, and the log when given, must
// outlive the paster.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/key_injector.h"
#include "app/ports/keys.h"
#include "app/ports/pasteboard.h"
#include "app/ports/system_log.h"
#include "base/clock.h"
#include "base/main_loop.h"

namespace hb::app {

class Paster {
 public:
  // The key pressed to paste and the only modifiers its events carry.
  struct Chord {
    ModifierFlags flags;
    KeyCode keyCode;
    bool operator==(const Chord&) const = default;
  };
  static constexpr Chord kCommandV{Modifier::kCommand, Key::kV};
  static constexpr Chord kControlV{Modifier::kControl, Key::kV};
  static constexpr Chord kControlShiftV{Modifier::kControl | Modifier::kShift, Key::kV};
  // Pastes in terminals as well as in toolkit applications, where Ctrl+V
  // inserts a literal ^V.
  static constexpr Chord kShiftInsert{Modifier::kShift, Key::kInsert};

  // The environment variable through which the user picks the chord.
  static constexpr const char* kPasteKeysVariable = "HUSHBEACON_PASTE_KEYS";

  static constexpr std::chrono::milliseconds kSettleDelay{50};
  // Earliest restore after the keystroke.
  static constexpr std::chrono::milliseconds kRestoreDelay{200};
  // How often a waiting restore asks whether the text was fetched.
  static constexpr std::chrono::milliseconds kRestorePoll{50};
  // Latest restore after the keystroke, fetched or not.
  static constexpr std::chrono::milliseconds kRestoreDeadline{1000};
  // What the snapshots of one paste may cost in all: time, and bytes kept.
  static constexpr std::chrono::milliseconds kSnapshotTime{1000};
  static constexpr std::size_t kSnapshotBytes = std::size_t{64} << 20;

  // A clipboard's content: its items, each with its representations in order.
  using Snapshot = std::vector<PasteboardItem>;

  // `pasteboards` are written and restored in this order; the list may be
  // empty (then only the chord is pressed).
  Paster(std::vector<std::reference_wrapper<Pasteboard>> pasteboards, KeyInjector& keys, MainLoop& loop, Clock& clock,
         Chord chord = kCommandV);
  ~Paster();
  Paster(const Paster&) = delete;
  Paster& operator=(const Paster&) = delete;

  // Call on the main loop. Returns once the key events are posted; empty
  // text does nothing.
  void paste(const std::string& text);
  // A paste is likely soon (recording started): lets the key injector get
  // ready ahead of the keystroke.
  void prepare() { keys_.prepare(); }

  // From now on only copy, then call `onCopied` with the text (see above);
  // an empty function goes back to pasting.
  void setCopyOnly(std::function<void(const std::string& text)> onCopied);
  // Where clipboard content that could not be saved is reported; none: not
  // reported.
  void setLog(SystemLog* log) { log_ = log; }
  bool copyOnly() const { return static_cast<bool>(onCopied_); }
  // See above; an empty function tells no one.
  using PastedHandler = std::function<void(const std::string& text, const std::vector<KeyStroke>& strokes)>;
  void setOnPasted(PastedHandler onPasted) { onPasted_ = std::move(onPasted); }

  // The chord a value of kPasteKeysVariable names: "ctrl+v", "ctrl+shift+v"
  // or "shift+insert", in any letter case, with spaces or tabs around the
  // names. Anything else is absent (the caller keeps its default).
  static std::optional<Chord> parseChord(std::string_view text);
  // How the chord reads to a user of this desktop: "Shift+Insert", "Ctrl+V",
  // "Ctrl+Shift+V" (modifiers in the order Ctrl, Alt, Shift, Cmd).
  static std::string chordName(Chord chord);

  // What snapshots may still spend: no read starts at or after `deadline`,
  // and no type is kept beyond `bytesLeft`. `unread` counts the advertised
  // types that were not kept, `advertised` all of them.
  struct SnapshotBudget {
    const Clock& clock;
    SteadyTime deadline;
    std::size_t bytesLeft;
    std::size_t unread = 0;
    std::size_t advertised = 0;
  };

  // The clipboard's content; absent when it gives no item list, or when it
  // advertised types and none could be read within `budget`. Types whose
  // data is not read are left out, and so are items left with none.
  static std::optional<Snapshot> snapshotPasteboard(Pasteboard& pb, SnapshotBudget& budget);
  // The same without a budget.
  static std::optional<Snapshot> snapshotPasteboard(Pasteboard& pb);
  // Clears the clipboard and writes the snapshot's items in one call.
  static void restorePasteboard(Pasteboard& pb, const Snapshot& snapshot);

 private:
  struct State;

  // Posts the chord and returns its strokes.
  std::vector<KeyStroke> postChord();
  // The snapshot of pasteboard `index`, charged to `budget`, with what was
  // lost logged.
  std::optional<Snapshot> snapshot(std::size_t index, SnapshotBudget& budget);

  KeyInjector& keys_;
  MainLoop& loop_;
  Clock& clock_;
  const Chord chord_;
  std::shared_ptr<State> state_;
  std::function<void(const std::string&)> onCopied_;
  PastedHandler onPasted_;
  SystemLog* log_ = nullptr;
};

}  // namespace hb::app
