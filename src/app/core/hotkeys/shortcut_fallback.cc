/*
 * Keeps a copy of the last bindings and handler so fallBack() can rebind them on the second
 * source. fellBack_ chooses which source serves.
 */
#include "app/core/hotkeys/shortcut_fallback.h"

namespace hb::app {

void ShortcutFallback::bind(const std::vector<ShortcutBinding>& bindings, Handler handler) {
  bindings_ = bindings;
  handler_ = handler;
  serving().bind(bindings, std::move(handler));
}

void ShortcutFallback::unbind() {
  serving().unbind();
  bindings_.clear();
  handler_ = {};
}

void ShortcutFallback::fallBack() {
  if (fellBack_) return;
  first_.unbind();
  fellBack_ = true;
  if (handler_) second_.bind(bindings_, handler_);
}

}  // namespace hb::app
