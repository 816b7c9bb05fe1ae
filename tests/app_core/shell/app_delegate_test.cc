/*
 * Drives AppDelegate with fake key events, a manual main loop and a status callback that records
 * each drawn symbol and hint. Each test follows create, then launch, then runPending so the queued
 * launch work runs. Hotkey presses move the dictation state, and the delegate redraws the status.
 * Configuration changes rebuild hotkeys only on the next loop turn, and destroying the delegate
 * removes what it registered. The middle block checks the pure status functions dictationLook,
 * statusLook and dictationHint. The last block shows that given a ShortcutSource, the delegate
 * binds hotkey texts there instead of watching keys.
 */
#include "app/core/shell/app_delegate.h"
#include "app/core/shell/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/testing/fake_keys.h"
#include "app/testing/fake_shortcut_source.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using testing::TempDir;
// Matches the modifiers of the default hold hotkey, whose hint reads "ctrl+alt+space".
constexpr ModifierFlags kCtrlAlt = Modifier::kControl | Modifier::kOption;

// The default config names no server, so every transcription started here ends unreachable once
// the background executor runs.
class AppDelegateTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    AppState::Services services = ClientFakes::services(dir_.file("config.json"), dir_.file("no-endpoint"));
    services.historyPath = dir_.file("history.jsonl");
    app_ = std::make_unique<AppState>(std::move(services));
  }
  // The callback keeps every symbol in order but only the latest hint. runPending lets the work
  // that launch queued take effect before the test looks.
  std::shared_ptr<AppDelegate> launch() {
    auto d = AppDelegate::create({*app_,
                                  keys_,
                                  loop_,
                                  [this](const StatusLook& look, const std::string& hint) {
                                    shown_.push_back(look.symbol);
                                    hint_ = hint;
                                  },
                                  {}});
    d->launch();
    loop_.runPending();
    return d;
  }
  DictationState::Case state() { return app_->dictation()->state().kase; }
  // Space pressed and released with ctrl+alt already down.
  void tapCtrlAltSpace() {
    keys_.flags(kCtrlAlt);
    keys_.keyDown(Key::kSpace, kCtrlAlt);
    loop_.runPending();
    keys_.keyUp(Key::kSpace, kCtrlAlt);
    keys_.flags(0);
    loop_.runPending();
  }

  TempDir dir_;
  testing::FakeKeyEventSource keys_;
  std::unique_ptr<AppState> app_;
  std::vector<std::string> shown_;  // every symbol drawn, in order
  std::string hint_;
};

TEST_F(AppDelegateTest, HoldHotkeyRecordsWhileHeldAndStateChangesRefreshTheStatus) {
  auto d = launch();
  ASSERT_NE(d->holdHotkey(), nullptr);
  EXPECT_EQ(d->toggleHotkey(), nullptr);  // empty by default
  EXPECT_EQ(shown_.back(), "bubble.left");
  EXPECT_EQ(hint_, "Hold ctrl+alt+space to dictate.");

  // A hold hotkey follows the key itself: down starts recording and up moves to transcribing.
  keys_.flags(kCtrlAlt);
  keys_.keyDown(Key::kSpace, kCtrlAlt);
  loop_.runPending();
  EXPECT_EQ(state(), DictationState::Case::recording);
  keys_.keyUp(Key::kSpace, kCtrlAlt);
  loop_.runPending();
  EXPECT_EQ(state(), DictationState::Case::transcribing);
  EXPECT_EQ(shown_.back(), "waveform.path");

  // The icon animates every 0.12 s while transcribing, and rests afterwards.
  shown_.clear();
  // Each 120 ms tick draws one frame, so 360 ms gives three frames. These continue the cycle after
  // the "waveform.path" already shown on release.
  loop_.advance(std::chrono::milliseconds(360));
  EXPECT_EQ(shown_, (std::vector<std::string>{"waveform", "waveform.path.ecg", "waveform.path"}));
  background_.runAll();  // no server configured: unreachable
  loop_.runPending();
  EXPECT_EQ(shown_.back(), "exclamationmark.triangle");
  EXPECT_EQ(loop_.pendingTimers(), 1u);  // only the 5 s flash; the animation stopped
  // Once the 5 s flash timer fires, the status returns to the idle symbol.
  loop_.advance(std::chrono::seconds(5));
  EXPECT_EQ(shown_.back(), "bubble.left");
}

TEST_F(AppDelegateTest, PasteLastPastesTheNewestTextOrSaysThereIsNone) {
  // An empty status callback is passed, since this test only checks pastes and the log.
  auto d = AppDelegate::create({*app_, keys_, loop_, {}, {}});
  d->launch();
  d->pasteLast();
  // With empty history, nothing is posted and the log gets kNothingToPaste instead.
  EXPECT_THAT(ClientFakes::keys_.clipboardAtPost(), ::testing::IsEmpty());
  EXPECT_THAT(log_.messages(), ::testing::Contains(AppDelegate::kNothingToPaste));

  DictationRecord pasted;
  pasted.outcome = DictationRecord::Outcome::pasted;
  pasted.text = "older text";
  app_->history().record(pasted);
  // The failed record carries an error and no text, and being newer it must be skipped in favour
  // of the older pasted text.
  DictationRecord failed;
  failed.error = "No server configured";
  app_->history().record(failed);
  d->pasteLast();
  EXPECT_THAT(ClientFakes::keys_.clipboardAtPost(), ::testing::ElementsAre(std::optional<std::string>("older text")))
      << "the newest entry with text, past a failed one";
}

TEST_F(AppDelegateTest, ToggleFollowsTheDictationState) {
  app_->updateConfig([](Config& c) {
    c.hotkey = "";
    // Surrounding whitespace and a newline are trimmed, so this still parses as ctrl+alt+space,
    // and the empty hold text yields no hold hotkey.
    c.toggleHotkey = " ctrl+alt+space\n";
  });
  auto d = launch();
  EXPECT_EQ(d->holdHotkey(), nullptr);
  ASSERT_NE(d->toggleHotkey(), nullptr);

  tapCtrlAltSpace();
  EXPECT_EQ(state(), DictationState::Case::recording);
  // The recording gets samples before the second tap stops it, so it moves on to transcribing.
  audio_.deliver(std::vector<float>(4800, 0.1f));
  tapCtrlAltSpace();
  EXPECT_EQ(state(), DictationState::Case::transcribing);
  tapCtrlAltSpace();  // ignored while transcribing
  EXPECT_EQ(state(), DictationState::Case::transcribing);

  // No server configured: the transcription ends unreachable; the toggle then starts anew.
  background_.runAll();
  loop_.runPending();
  ASSERT_EQ(state(), DictationState::Case::unreachable);
  tapCtrlAltSpace();
  EXPECT_EQ(state(), DictationState::Case::recording);
}

// updateConfig notifies synchronously, but the delegate defers the hotkey rebuild to the next loop
// turn.
TEST_F(AppDelegateTest, ConfigurationChangeRebuildsTheHotkeysOnTheNextTurn) {
  auto d = launch();
  auto first = d->holdHotkey();
  const size_t monitorsBefore = keys_.liveMonitors();
  ASSERT_GT(monitorsBefore, 0u);

  app_->updateConfig([](Config& c) { c.hotkey = "f13"; });
  EXPECT_EQ(d->holdHotkey(), first);  // not yet: the change is applied after observers ran
  loop_.runPending();
  ASSERT_NE(d->holdHotkey(), first);
  // f13 parses to key code 105.
  EXPECT_EQ(d->holdHotkey()->keyCode(), KeyCode{105});
  // The monitor count is unchanged, which shows the old monitors were removed as the new ones were
  // added.
  EXPECT_EQ(keys_.liveMonitors(), monitorsBefore);  // the old monitors were removed

  // A text that does not parse leaves that hotkey out, silently; the other still works.
  app_->updateConfig([](Config& c) {
    // "ctrl+hyper" does not parse, so only the hold hotkey goes, without any report, and the
    // toggle is still built.
    c.hotkey = "ctrl+hyper";
    c.toggleHotkey = "f14";
  });
  loop_.runPending();
  EXPECT_EQ(d->holdHotkey(), nullptr);
  EXPECT_NE(d->toggleHotkey(), nullptr);
}

TEST_F(AppDelegateTest, DestroyingTheDelegateRemovesEveryMonitor) {
  auto d = launch();
  ASSERT_GT(keys_.liveMonitors(), 0u);
  d.reset();
  EXPECT_EQ(keys_.liveMonitors(), 0u);
  app_->updateConfig([](Config& c) { c.hotkey = "f13"; });
  // The reload queued by updateConfig runs after the delegate is gone and must add no monitor.
  loop_.runPending();  // the queued reload finds the delegate gone
  EXPECT_EQ(keys_.liveMonitors(), 0u);
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

TEST(StatusLook, SymbolsByStateAndTranscribingFrames) {
  EXPECT_EQ(dictationLook(DictationState::idle(), 0).symbol, "bubble.left");
  EXPECT_EQ(dictationLook(DictationState::recording(), 5).symbol, "bubble.left.fill");
  EXPECT_EQ(dictationLook(DictationState::error("No audio captured"), 0),
            (StatusLook{"exclamationmark.triangle", "No audio captured"}));
  EXPECT_EQ(dictationLook(DictationState::unreachable("No server configured"), 0).symbol, "exclamationmark.triangle");
  // The transcribing symbol cycles by frame index from 0 to 3, beginning and ending on
  // "waveform.path".
  const char* frames[] = {"waveform.path", "waveform", "waveform.path.ecg", "waveform.path"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dictationLook(DictationState::transcribing(), i).symbol, frames[i]) << i;
  EXPECT_TRUE(dictationAnimates(DictationState::transcribing()));
  // A missing capability outranks every other rule, recording included.
  StatusInputs missing;
  // A missing capability outranks both a recording state and an awaited model.
  missing.permissionsMissing = true;
  missing.awaitingModel = true;
  EXPECT_EQ(statusLook(missing, DictationState::recording(), 0).symbol, "exclamationmark.triangle");
  EXPECT_FALSE(dictationAnimates(DictationState::recording()));
}

TEST(StatusLook, HintNamesOnlyHotkeysThatWork) {
  struct Case {
    const char* hold;
    const char* toggle;
    const char* hint;
  } cases[] = {
      {"ctrl+alt+space", "", "Hold ctrl+alt+space to dictate."},
      {" ctrl+alt+space ", "f13", "Hold ctrl+alt+space to dictate, or press f13 to start and stop."},
      {"ctrl+hyper", "f13", "Press f13 to start and stop dictating."},
      {"", "", "No dictation hotkey is set."},
  };
  // The hint names only the hotkey texts that parse, trimmed of whitespace. "ctrl+hyper" is left
  // out, and with no working hotkey at all the hint says none is set.
  for (const auto& c : cases) {
    Config config;
    config.hotkey = c.hold;
    config.toggleHotkey = c.toggle;
    EXPECT_EQ(dictationHint(config), c.hint) << c.hold << " / " << c.toggle;
  }
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

using testing::FakeShortcutSource;
using testing::TempDir;

// The same delegate with a ShortcutSource, as on a Wayland session.
class AppDelegateShortcutsTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override { app_ = std::make_unique<AppState>(services(dir_.file("config.json"), dir_.file("none"))); }
  // Setting env.shortcuts makes the delegate bind hotkey texts through the shortcut source instead
  // of adding key monitors.
  std::shared_ptr<AppDelegate> launch() {
    AppDelegate::Env env{*app_, keys_, loop_, {}, {}};
    env.shortcuts = &shortcuts_;
    auto d = AppDelegate::create(std::move(env));
    d->launch();
    loop_.runPending();
    return d;
  }
  DictationState::Case state() { return app_->dictation()->state().kase; }
  // The fake fires the edge, and runPending lets the delegate's queued handling run before the
  // state is read.
  void fire(ShortcutId id, ShortcutEdge edge) {
    shortcuts_.fire(id, edge);
    loop_.runPending();
  }

  TempDir dir_;
  testing::FakeKeyEventSource keys_;
  FakeShortcutSource shortcuts_;
  std::unique_ptr<AppState> app_;
};

// The bindings are ordered hold then toggle and hold trimmed texts. No key monitor is added and
// holdHotkey stays null.
TEST_F(AppDelegateShortcutsTest, BindsBothHotkeysInsteadOfWatchingKeysAndRoutesTheirEdges) {
  app_->updateConfig([](Config& c) {
    c.hotkey = " ctrl+alt+space\n";
    c.toggleHotkey = "f13";
  });
  auto d = launch();
  EXPECT_EQ(keys_.liveMonitors(), 0u);
  EXPECT_EQ(d->holdHotkey(), nullptr);
  ASSERT_EQ(shortcuts_.bindings().size(), 2u);
  EXPECT_EQ(shortcuts_.bindings()[0].id, ShortcutId::hold);
  EXPECT_EQ(shortcuts_.bindings()[0].hotkey, "ctrl+alt+space");
  EXPECT_EQ(shortcuts_.bindings()[1].id, ShortcutId::toggle);
  EXPECT_EQ(shortcuts_.bindings()[1].hotkey, "f13");

  fire(ShortcutId::hold, ShortcutEdge::press);
  EXPECT_EQ(state(), DictationState::Case::recording);
  audio_.deliver(std::vector<float>(4800, 0.1f));
  fire(ShortcutId::hold, ShortcutEdge::release);
  EXPECT_EQ(state(), DictationState::Case::transcribing);
  background_.runAll();  // no server configured
  loop_.runPending();
  ASSERT_EQ(state(), DictationState::Case::unreachable);

  // Toggle: presses start and stop; its releases change nothing.
  fire(ShortcutId::toggle, ShortcutEdge::press);
  // A toggle release does nothing, so the state after press then release is still recording.
  fire(ShortcutId::toggle, ShortcutEdge::release);
  EXPECT_EQ(state(), DictationState::Case::recording);
  audio_.deliver(std::vector<float>(4800, 0.1f));
  fire(ShortcutId::toggle, ShortcutEdge::press);
  EXPECT_EQ(state(), DictationState::Case::transcribing);
  fire(ShortcutId::toggle, ShortcutEdge::press);  // ignored while transcribing
  EXPECT_EQ(state(), DictationState::Case::transcribing);
}

TEST_F(AppDelegateShortcutsTest, ReloadRebindsSkipsBadTextsAndEndsAHeldRecording) {
  auto d = launch();
  ASSERT_EQ(shortcuts_.bindings().size(), 1u);  // the default hold hotkey; the toggle is empty
  fire(ShortcutId::hold, ShortcutEdge::press);
  ASSERT_EQ(state(), DictationState::Case::recording);

  // The binding changes while the key is held: its release may never come.
  app_->updateConfig([](Config& c) {
    c.hotkey = "ctrl+hyper";
    c.toggleHotkey = "f14";
  });
  loop_.runPending();
  EXPECT_NE(state(), DictationState::Case::recording);
  // Only the toggle is bound, because "ctrl+hyper" does not parse. Each binding carries a
  // description text alongside its id and hotkey.
  EXPECT_EQ(shortcuts_.bindings(),
            (std::vector<ShortcutBinding>{{ShortcutId::toggle, "f14", "Start or stop dictating"}}));

  // Nothing to bind: nothing bound, and no handler left behind.
  app_->updateConfig([](Config& c) { c.toggleHotkey = " "; });
  loop_.runPending();
  EXPECT_FALSE(shortcuts_.bound());

  app_->updateConfig([](Config& c) { c.hotkey = "f13"; });
  loop_.runPending();
  ASSERT_TRUE(shortcuts_.bound());
  // Destroying the delegate unbinds the shortcut it still held.
  d.reset();
  EXPECT_FALSE(shortcuts_.bound());
}

}  // namespace
}  // namespace hb::app
