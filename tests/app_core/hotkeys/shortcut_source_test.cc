/*
 * Tests two pieces built around ShortcutSource. DebouncedShortcuts wraps another source and holds
 * back each release on a fake main loop, dropping it if a press for the same shortcut comes within
 * the window. That way, repeated release–press pairs while a key is held look like one hold.
 * shortcutTrigger turns a hotkey spec into a trigger string, and keysymName gives a name for each
 * key code.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/core/hotkeys/hotkey.h"
#include "app/core/hotkeys/shortcut_debounce.h"
#include "app/core/hotkeys/shortcut_trigger.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using hb::testing::FakeMainLoop;
using std::chrono::milliseconds;
using Edge = std::pair<ShortcutId, ShortcutEdge>;
constexpr auto kHold = ShortcutId::hold;
constexpr auto kToggle = ShortcutId::toggle;
constexpr auto kPress = ShortcutEdge::press;
constexpr auto kRelease = ShortcutEdge::release;

// A source the test fires by hand, recording what was bound.
class ManualShortcutSource final : public ShortcutSource {
 public:
  // Keeps the bindings and handler so a test can check what was bound and fire edges by hand.
  // unbind only clears the handler, after which fire does nothing.
  void bind(const std::vector<ShortcutBinding>& b, Handler h) override {
    bindings = b;
    handler = std::move(h);
  }
  void unbind() override { handler = nullptr; }
  std::string describe() const override { return "manual"; }
  void fire(ShortcutId id, ShortcutEdge edge) {
    if (handler) handler(id, edge);
  }
  std::vector<ShortcutBinding> bindings;
  Handler handler;
};

struct DebounceFixture {
  FakeMainLoop loop;
  ManualShortcutSource inner;
  // Declared after loop and inner because the debouncer takes both at construction.
  DebouncedShortcuts source{inner, loop};
  std::vector<Edge> seen;
  DebounceFixture() {
    source.bind({{kHold, "ctrl+alt+space", "Hold to dictate"}},
                [this](ShortcutId id, ShortcutEdge e) { seen.emplace_back(id, e); });
  }
};

TEST(DebouncedShortcuts, RepeatedReleasePressWhileHeldStaysOneHold) {
  DebounceFixture f;
  f.inner.fire(kHold, kPress);
  EXPECT_EQ(f.seen, (std::vector<Edge>{{kHold, kPress}}));
  // The desktop repeats the pair every 30 ms while the key is down.
  for (int i = 0; i < 5; ++i) {
    f.loop.advance(milliseconds(30));
    f.inner.fire(kHold, kRelease);
    // Each press comes 39 ms after its release, just inside the window, which ends at 40 ms as the
    // checks below show, so each held-back release is dropped.
    f.loop.advance(milliseconds(39));
    f.inner.fire(kHold, kPress);
  }
  EXPECT_EQ(f.seen.size(), 1u);
  // The real key-up: delivered once the window has passed with no press.
  f.inner.fire(kHold, kRelease);
  f.loop.advance(milliseconds(39));
  EXPECT_EQ(f.seen.size(), 1u);
  // The 40th millisecond closes the window: the release goes out and its timer is gone.
  f.loop.advance(milliseconds(1));
  EXPECT_EQ(f.seen, (std::vector<Edge>{{kHold, kPress}, {kHold, kRelease}}));
  EXPECT_EQ(f.loop.pendingTimers(), 0u);
}

TEST(DebouncedShortcuts, PressAfterTheWindowIsANewPressAndShortcutsAreKeptApart) {
  DebounceFixture f;
  f.inner.fire(kHold, kPress);
  f.inner.fire(kHold, kRelease);
  f.loop.advance(milliseconds(40));
  f.inner.fire(kHold, kPress);
  // A toggle press inside the hold's window is not the hold's repeat.
  f.inner.fire(kHold, kRelease);
  // The toggle press is passed on at once and does not cancel the hold's held-back release, which
  // arrives after it at the end of the window.
  f.inner.fire(kToggle, kPress);
  f.loop.advance(milliseconds(40));
  EXPECT_EQ(f.seen, (std::vector<Edge>{
                        {kHold, kPress}, {kHold, kRelease}, {kHold, kPress}, {kToggle, kPress}, {kHold, kRelease}}));
}

TEST(DebouncedShortcuts, HeldBackReleaseIsDeliveredOnUnbindAndNothingAfter) {
  DebounceFixture f;
  EXPECT_EQ(f.inner.bindings, (std::vector<ShortcutBinding>{{kHold, "ctrl+alt+space", "Hold to dictate"}}));
  f.inner.fire(kHold, kPress);
  f.inner.fire(kHold, kRelease);
  // Unbinding delivers a held-back release right away, and a later press from the inner source
  // reaches nothing.
  f.source.unbind();
  EXPECT_EQ(f.seen, (std::vector<Edge>{{kHold, kPress}, {kHold, kRelease}}));
  f.loop.advance(milliseconds(100));
  f.inner.fire(kHold, kPress);
  EXPECT_EQ(f.seen.size(), 2u);
}

TEST(ShortcutTrigger, Table) {
  struct Case {
    const char* hotkey;
    std::optional<std::string> trigger;
  };
  // Modifiers come out in a fixed order, CTRL, ALT, SHIFT, then LOGO for cmd, whatever the spec's
  // order, and keys map to keysym-style names. A spec with no key, one using fn, or one that fails
  // to parse gives nothing.
  for (const Case& c : std::vector<Case>{
           {"ctrl+alt+space", "CTRL+ALT+space"},
           {"Space + Alt + Ctrl", "CTRL+ALT+space"},
           {"cmd+shift+f13", "SHIFT+LOGO+F13"},
           {"f5", "F5"},
           {"ctrl+pageup", "CTRL+Prior"},
           {"alt+return", "ALT+Return"},
           {"ctrl+backspace", "CTRL+BackSpace"},
           {"ctrl+/", "CTRL+slash"},
           {"ctrl+alt", std::nullopt},  // modifiers alone cannot be bound
           {"fn+f5", std::nullopt},
           {"ctrl+nosuchkey", std::nullopt},
       }) {
    EXPECT_EQ(shortcutTrigger(c.hotkey), c.trigger) << c.hotkey;
  }
}

TEST(ShortcutTrigger, EveryKeyAHotkeyNamesHasAKeysym) {
  // Each key code the hotkey parser knows must have a keysym name.
  for (const auto& [name, code] : HotkeyParse::keyCodes()) {
    EXPECT_TRUE(keysymName(code).has_value()) << name;
  }
}

}  // namespace
}  // namespace hb::app
