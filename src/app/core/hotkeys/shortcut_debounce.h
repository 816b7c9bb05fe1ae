// DebouncedShortcuts: a ShortcutSource in front of another that hides the
// release+press pairs some desktops send while a bound shortcut is held.
//
// A release is held back for `window`; a press of the same shortcut arriving
// within it cancels the release and is itself dropped, so the handler sees
// one press and, once the key really goes up, one release. Every release
// therefore reaches the handler `window` late. The time is the loop's own (a
// timer), never a timestamp carried by the event.
//
// A release still held back when bind() replaces the handler or unbind()
// runs is delivered to the old handler first: a lost release would leave a
// recording running with no key held.
//
// Threading: main loop only, like the source it wraps.
// Ownership: borrows `inner` and `loop`, which outlive it. Timers hold its
// state weakly and do nothing once it is gone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ports/shortcut_source.h"
#include "base/main_loop.h"

namespace hb::app {

class DebouncedShortcuts final : public ShortcutSource {
 public:
  static constexpr std::chrono::milliseconds kWindow{40};

  DebouncedShortcuts(ShortcutSource& inner, MainLoop& loop, std::chrono::milliseconds window = kWindow);
  ~DebouncedShortcuts() override;
  DebouncedShortcuts(const DebouncedShortcuts&) = delete;
  DebouncedShortcuts& operator=(const DebouncedShortcuts&) = delete;

  void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) override;
  void unbind() override;
  std::string describe() const override { return inner_.describe(); }

 private:
  struct State {
    Handler handler;
    std::map<ShortcutId, TimerId> pendingRelease;
  };
  void onEdge(ShortcutId id, ShortcutEdge edge);
  // Delivers every held-back release now and forgets the handler.
  void flush();

  ShortcutSource& inner_;
  MainLoop& loop_;
  const std::chrono::milliseconds window_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hb::app
