// ShortcutFallback: the hotkeys bound through a first ShortcutSource and,
// once the wiring says that one failed (a desktop portal that refused our
// session after start), through a second one instead, with the same
// bindings and handler, so dictation keeps a way in.
//
// bind() and unbind() go to whichever source serves now; fallBack() unbinds
// the first, and binds the second with what was bound (nothing when nothing
// was). A second fallBack() does nothing. describe() names the serving one.
//
// Threading: main loop only. Ownership: both sources outlive this object.
#pragma once

#include <string>
#include <vector>

#include "app/ports/shortcut_source.h"

namespace hb::app {

class ShortcutFallback final : public ShortcutSource {
 public:
  ShortcutFallback(ShortcutSource& first, ShortcutSource& second) : first_(first), second_(second) {}

  void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) override;
  void unbind() override;
  std::string describe() const override { return serving().describe(); }

  void fallBack();
  bool fellBack() const { return fellBack_; }

 private:
  ShortcutSource& serving() const { return fellBack_ ? second_ : first_; }

  ShortcutSource& first_;
  ShortcutSource& second_;
  bool fellBack_ = false;
  std::vector<ShortcutBinding> bindings_;
  Handler handler_;
};

}  // namespace hb::app
