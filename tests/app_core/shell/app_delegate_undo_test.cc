#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/shell/app_delegate.h"
#include "app/core/text/text.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_shortcut_source.h"
#include "app/testing/temp_dir.h"
#include "client_fakes.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
constexpr ModifierFlags kCtrlAlt = Modifier::kControl | Modifier::kOption;
constexpr KeyCode kA = 0;
constexpr KeyCode kV = 9;
constexpr KeyCode kZ = 6;

// Every code point a cluster of its own, none zero-width: enough for the
// plain texts below.
struct PlainUnicode final : UnicodeText {
  std::size_t graphemeClusters(std::string_view utf8) const override { return codePointCount(utf8); }
  bool zeroWidth(char32_t) const override { return false; }
};

struct OneWindow final : FocusedWindow {
  Result<WindowIdentity> focused() override { return WindowIdentity{42, "hb-target"}; }
};

// The delegate with the paste undo wired as the program wires it, its optional
// hotkeys set, and a history holding one dictation.
class AppDelegateUndoTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    auto s = services(dir_.file("config.json"), dir_.file("none"));
    s.historyPath = dir_.file("history.jsonl");
    app_ = std::make_unique<AppState>(std::move(s));
    app_->updateConfig([](Config& c) {
      c.pasteLastHotkey = "ctrl+alt+v";
      c.undoHotkey = " ctrl+alt+z ";
    });
    DictationRecord earlier;
    earlier.outcome = DictationRecord::Outcome::pasted;
    earlier.text = "from the history";
    app_->history().record(earlier);
  }
  std::shared_ptr<AppDelegate> launch(ShortcutSource* shortcuts = nullptr, bool withUndo = true) {
    AppDelegate::Env env{*app_, monitors_, loop_, {}, {}};
    env.shortcuts = shortcuts;
    env.notify = [this](const std::string&, const std::string& body) { notes_.push_back(body); };
    env.onUndo = [this](const Result<std::size_t>& r) { outcomes_.push_back(r.ok() ? r.value() : 0); };
    if (withUndo) {
      env.keystrokes = &keys_;
      env.focusedWindow = &window_;
      env.unicode = &unicode_;
    }
    auto d = AppDelegate::create(std::move(env));
    d->launch();
    loop_.runPending();
    return d;
  }
  // A hotkey pressed and let go as the user does: modifiers first.
  void press(KeyCode key, ModifierFlags mods) {
    monitors_.flags(mods);
    monitors_.keyDown(key, mods);
    loop_.runPending();
    monitors_.keyUp(key, mods);
    monitors_.flags(0);
    loop_.runPending();
  }
  std::size_t backspaces() const {
    std::size_t n = 0;
    for (const KeyStroke& s : keys_.strokes()) n += s.keyCode == Key::kBackspace && s.down && s.flags == 0;
    return n;
  }

  TempDir dir_;
  testing::FakeKeyEventSource monitors_;
  PlainUnicode unicode_;
  OneWindow window_;
  std::unique_ptr<AppState> app_;
  std::vector<std::string> notes_;
  std::vector<std::size_t> outcomes_;  // BackSpaces pressed, 0 for a refusal
};

TEST_F(AppDelegateUndoTest, EveryPasteCanBeUndoneByItsHotkeyAndARefusalIsSaid) {
  auto d = launch();
  d->pasteText("hello");
  ASSERT_EQ(keys_.strokes().size(), 2u);  // the paste chord
  // The undo hotkey's own key-down is not typing.
  press(kZ, kCtrlAlt);
  EXPECT_EQ(backspaces(), 5u);
  EXPECT_TRUE(notes_.empty());

  press(kZ, kCtrlAlt);
  EXPECT_EQ(backspaces(), 5u);
  EXPECT_THAT(notes_, ElementsAre("Undo: there is no dictation to undo"));

  // Paste last pastes the history's newest text through the paster, and the
  // undo takes that paste back.
  press(kV, kCtrlAlt);
  EXPECT_EQ(pasteboard_.plainText(), "from the history");
  d->undoLast();
  EXPECT_EQ(backspaces(), 5u + 16u);

  // Typing after a paste: nothing erased, and the user is told why.
  d->pasteText("again");
  monitors_.keyDown(kA, 0);
  d->undoLast();
  EXPECT_EQ(backspaces(), 21u);
  EXPECT_EQ(notes_.back(), "Undo: a key was pressed since the dictation was pasted");
  EXPECT_EQ(outcomes_, (std::vector<std::size_t>{5, 0, 16, 0}));
  EXPECT_THAT(log_.messages(), ::testing::Contains("Undo: a key was pressed since the dictation was pasted"));
}

TEST_F(AppDelegateUndoTest, ChangedHotkeysAreFollowedAndWithoutPortsUndoSaysItIsUnavailable) {
  auto d = launch(nullptr, false);
  d->pasteText("hello");
  press(kZ, kCtrlAlt);
  EXPECT_EQ(backspaces(), 0u);
  EXPECT_THAT(notes_, ElementsAre("Undo: undo is not available in this session"));

  // Emptied: the key does nothing any more.
  app_->updateConfig([](Config& c) { c.undoHotkey = ""; });
  loop_.runPending();
  press(kZ, kCtrlAlt);
  EXPECT_EQ(notes_.size(), 1u);
  d.reset();
  EXPECT_EQ(monitors_.liveMonitors(), 0u);
}

TEST_F(AppDelegateUndoTest, ShortcutSourceBindsBothCommandsAndTheirPressesStartNoRecording) {
  testing::FakeShortcutSource shortcuts;
  auto d = launch(&shortcuts);
  ASSERT_EQ(shortcuts.bindings().size(), 3u);
  EXPECT_EQ(shortcuts.bindings()[1],
            (ShortcutBinding{ShortcutId::pasteLast, "ctrl+alt+v", "Paste the last dictation again"}));
  EXPECT_EQ(shortcuts.bindings()[2], (ShortcutBinding{ShortcutId::undoLast, "ctrl+alt+z", "Undo the last dictation"}));

  shortcuts.fire(ShortcutId::pasteLast, ShortcutEdge::press);
  shortcuts.fire(ShortcutId::pasteLast, ShortcutEdge::release);
  loop_.runPending();
  EXPECT_EQ(pasteboard_.plainText(), "from the history");
  EXPECT_EQ(app_->dictation()->state().kase, DictationState::Case::idle);
  shortcuts.fire(ShortcutId::undoLast, ShortcutEdge::press);
  shortcuts.fire(ShortcutId::undoLast, ShortcutEdge::release);
  loop_.runPending();
  EXPECT_EQ(backspaces(), 16u);
  EXPECT_EQ(app_->dictation()->state().kase, DictationState::Case::idle);
}

}  // namespace
}  // namespace hb::app
