// Paster: delivers dictated text to the focused application through the
// clipboard, the way a user would.
//
// paste() saves the clipboard, puts the text on it, waits 50 ms so the change
// is visible, presses the paste chord, and 200 ms later puts the saved
// clipboard back from a background worker. A clipboard that offered no item
// list at all is not restored (the text stays); an empty clipboard is
// restored to empty.
//
// Two pastes within 200 ms: the second one does not snapshot the clipboard
// (it holds the first dictated text); it takes over the first one's pending
// snapshot, and the first restore becomes a no-op. So what remains at the end
// is always the user's own clipboard. The restore and paste() serialise their
// clipboard access with one lock, and a restore that lost the race to a newer
// paste finds itself superseded and does nothing.
//
// Threading: paste() runs on the main loop and blocks it for the 50 ms wait
// (through the injected Clock). The delay runs as a main-loop timer; the
// restore itself runs on the Executor. Both hold the paster weakly: nothing is
// restored once the paster is gone. All ports must outlive the paster.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/key_injector.h"
#include "app/ports/keys.h"
#include "app/ports/pasteboard.h"
#include "base/clock.h"
#include "base/main_loop.h"

namespace hb::app {

class Paster {
 public:
  // The key pressed to paste and the only modifiers its events carry.
  struct Chord {
    ModifierFlags flags;
    KeyCode keyCode;
  };
  static constexpr Chord kCommandV{Modifier::kCommand, Key::kV};
  static constexpr Chord kControlV{Modifier::kControl, Key::kV};

  static constexpr std::chrono::milliseconds kSettleDelay{50};
  static constexpr std::chrono::milliseconds kRestoreDelay{200};

  // A clipboard's content: its items, each with its representations in order.
  using Snapshot = std::vector<PasteboardItem>;

  Paster(Pasteboard& pasteboard, KeyInjector& keys, MainLoop& loop, Executor& background, Clock& clock,
         Chord chord = kCommandV);
  ~Paster();
  Paster(const Paster&) = delete;
  Paster& operator=(const Paster&) = delete;

  // Call on the main loop. Returns once the key events are posted; empty
  // text does nothing.
  void paste(const std::string& text);

  // The clipboard's content; absent when it gives no item list. Types whose
  // data cannot be read are left out, and so are items left with none.
  static std::optional<Snapshot> snapshotPasteboard(Pasteboard& pb);
  // Clears the clipboard and writes the snapshot's items in one call.
  static void restorePasteboard(Pasteboard& pb, const Snapshot& snapshot);

 private:
  struct State;

  void postChord();

  KeyInjector& keys_;
  MainLoop& loop_;
  Executor& background_;
  Clock& clock_;
  const Chord chord_;
  std::shared_ptr<State> state_;
};

}  // namespace hb::app
