/*
 * Release edges wait in a per-shortcut timer map inside a shared State. Timers and the inner
 * source's handler reach that State only through a weak pointer, so nothing runs once the wrapper
 * is gone. flush() drains the map into the current handler whenever the handler is replaced or
 * removed.
 */
#include "app/core/hotkeys/shortcut_debounce.h"

#include <utility>

namespace hb::app {

DebouncedShortcuts::DebouncedShortcuts(ShortcutSource& inner, MainLoop& loop, std::chrono::milliseconds window)
    : inner_(inner), loop_(loop), window_(window) {}

DebouncedShortcuts::~DebouncedShortcuts() { unbind(); }

void DebouncedShortcuts::bind(const std::vector<ShortcutBinding>& bindings, Handler handler) {
  // Flushing before the new handler is stored sends any held-back release to the old handler.
  flush();
  state_->handler = std::move(handler);
  std::weak_ptr<State> weak = state_;
  // The inner source's handler reaches us only while our state lives.
  inner_.bind(bindings, [this, weak](ShortcutId id, ShortcutEdge edge) {
    if (weak.lock()) onEdge(id, edge);
  });
}

void DebouncedShortcuts::unbind() {
  // The inner source is unbound first, so no new edge can add a pending release while flush()
  // drains them.
  inner_.unbind();
  flush();
}

void DebouncedShortcuts::onEdge(ShortcutId id, ShortcutEdge edge) {
  auto pending = state_->pendingRelease.find(id);
  if (edge == ShortcutEdge::press) {
    if (pending != state_->pendingRelease.end()) {
      // The desktop's repeat of a shortcut that never went up.
      loop_.cancel(pending->second);
      state_->pendingRelease.erase(pending);
      return;
    }
    if (state_->handler) state_->handler(id, edge);
    return;
  }
  if (pending != state_->pendingRelease.end()) return;  // a second release of the same key-up
  std::weak_ptr<State> weak = state_;
  // Example with the 40 ms window: a release at 0 ms followed by a press at 25 ms cancels this
  // timer, and both edges vanish. With no press by 40 ms, the timer delivers the release.
  state_->pendingRelease[id] = loop_.postAfter(window_, [weak, id] {
    auto state = weak.lock();
    if (!state) return;
    state->pendingRelease.erase(id);
    if (state->handler) state->handler(id, ShortcutEdge::release);
  });
}

void DebouncedShortcuts::flush() {
  Handler handler = std::move(state_->handler);
  state_->handler = nullptr;
  auto pending = std::move(state_->pendingRelease);
  state_->pendingRelease.clear();
  for (const auto& [id, timer] : pending) {
    loop_.cancel(timer);
    if (handler) handler(id, ShortcutEdge::release);
  }
}

}  // namespace hb::app
