// A ShortcutSource that records what it was asked to bind and lets the test
// fire shortcut edges as the desktop would, on the test's thread.
#pragma once

#include <string>
#include <vector>

#include "app/ports/shortcut_source.h"

namespace hb::app::testing {

class FakeShortcutSource final : public ShortcutSource {
 public:
  void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) override {
    bindings_ = bindings;
    handler_ = std::move(handler);
    ++binds_;
  }
  void unbind() override {
    bindings_.clear();
    handler_ = nullptr;
    ++unbinds_;
  }
  std::string describe() const override { return "fake shortcuts"; }

  // Delivers an edge the way a source does: only while bound.
  void fire(ShortcutId id, ShortcutEdge edge) {
    if (handler_) handler_(id, edge);
  }
  const std::vector<ShortcutBinding>& bindings() const { return bindings_; }
  bool bound() const { return static_cast<bool>(handler_); }
  int binds() const { return binds_; }
  int unbinds() const { return unbinds_; }

 private:
  std::vector<ShortcutBinding> bindings_;
  Handler handler_;
  int binds_ = 0;
  int unbinds_ = 0;
};

}  // namespace hb::app::testing
