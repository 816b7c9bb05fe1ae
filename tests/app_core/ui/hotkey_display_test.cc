/*
 * These tests cover how a pressed key becomes a hotkey spec string, and how a spec string is shown
 * as symbols, chips, spoken text or a width-fitted row. They also cover the capture field.
 * Clicking a field makes its coordinator install local keyDown and flagsChanged monitors on the
 * fake key source. The next named key is written through the field's Binding and swallowed, and at
 * most one field records at a time. A final test checks that running hotkeys stay silent while a
 * field records.
 */
#include "app/core/ui/hotkey_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/hotkeys/hotkey.h"
#include "app/testing/fake_keys.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using testing::FakeKeyEventSource;
using Chip = HotkeyDisplay::Chip;

constexpr ModifierFlags kCtrl = Modifier::kControl;
constexpr ModifierFlags kAlt = Modifier::kOption;
constexpr ModifierFlags kShift = Modifier::kShift;
constexpr ModifierFlags kCmd = Modifier::kCommand;
constexpr ModifierFlags kFn = Modifier::kFunction;

// A key-down event with the given code and modifiers.
KeyEvent down(KeyCode code, ModifierFlags flags) { return KeyEvent{KeyEventKind::keyDown, code, flags, false}; }

// Modifiers are written in the fixed order ctrl, alt, shift, cmd, fn. fn is left out for keys the
// table marks as needing it anyway (f5, arrows, pageup), and extra flag bits are ignored. Each
// result is parsed back and must give the same key code.
TEST(HotkeyDisplay, SpecFromKeyEvent) {
  struct Case {
    KeyCode code;
    ModifierFlags flags;
    std::string spec;
  };
  for (const Case& c : std::vector<Case>{
           {49, kCtrl | kAlt, "ctrl+alt+space"},
           {96, kCmd | kShift, "shift+cmd+f5"},  // fixed order, not the pressing order
           {96, kFn, "f5"},                      // fn is intrinsic to function keys
           {123, kFn | kCtrl, "ctrl+left"},      // and to arrows
           {116, kFn, "pageup"},
           {0, kFn, "fn+a"},
           {36, 0, "return"},
           {51, kCtrl, "ctrl+delete"},
           {53, 0, "escape"},
           {48, kAlt, "alt+tab"},
           {105, kCtrl | kAlt | kShift | kCmd | kFn, "ctrl+alt+shift+cmd+f13"},
           {0, kCtrl | 0x10000 /* caps lock */, "ctrl+a"},
           {42, 0, "\\"},
       }) {
    auto r = HotkeyDisplay::spec(down(c.code, c.flags));
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.spec;
    EXPECT_EQ(std::get<std::string>(r), c.spec);
    // Whatever capture writes parses back to the same key and modifiers.
    auto parsed = HotkeyParse::parse(c.spec);
    ASSERT_TRUE(parsed.ok()) << c.spec;
    EXPECT_EQ(parsed.value().keyCode, c.code);
  }
  // Keypad 1 (83) has no name.
  auto r = HotkeyDisplay::spec(down(83, kCtrl));
  ASSERT_TRUE(std::holds_alternative<HotkeyDisplay::CaptureError>(r));
  EXPECT_EQ(std::get<HotkeyDisplay::CaptureError>(r),
            (HotkeyDisplay::CaptureError{HotkeyDisplay::CaptureError::Kind::unknownKeyCode, 83}));
}

// display() joins symbols with no separator and displayJoined() joins them with '+'. Modifiers are
// reordered to ctrl, alt, shift, cmd whatever the input case or order, and aliases such as enter
// or esc share the named key's symbol. Text that does not parse, including two non-modifier keys,
// is shown unchanged, and an empty spec shows "(none)". A lone fn shows as "fn " in display() but
// as "fn" when joined.
TEST(HotkeyDisplay, Display) {
  struct Case {
    std::string spec, display, joined;
  };
  for (const Case& c : std::vector<Case>{
           {"ctrl+alt+space", "\u2303\u2325Space", "\u2303+\u2325+Space"},
           {"cmd+pageup", "\u2318Pg Up", "\u2318+Pg Up"},
           {"fn", "fn ", "fn"},
           {"ctrl+fn+a", "\u2303fn A", "\u2303+fn+A"},
           {"nonsense", "nonsense", "nonsense"},
           {"", "(none)", "(none)"},
           {"+", "+", "+"},
           {"ctrl+shift+a", "\u2303\u21E7A", "\u2303+\u21E7+A"},
           {"SHIFT+CMD+ALT+CTRL+return", "\u2303\u2325\u21E7\u2318\u23CE", "\u2303+\u2325+\u21E7+\u2318+\u23CE"},
           {"enter", "\u23CE", "\u23CE"},
           {"backspace", "\u232B", "\u232B"},
           {"esc", "\u238B", "\u238B"},
           {"tab", "\u21E5", "\u21E5"},
           {"left+ctrl", "\u2303\u2190", "\u2303+\u2190"},
           {"f20", "F20", "F20"},
           {"pagedown", "Pg Dn", "Pg Dn"},
           {"ctrl+,", "\u2303,", "\u2303+,"},
           {"ctrl+a+b", "ctrl+a+b", "ctrl+a+b"},
       }) {
    EXPECT_EQ(HotkeyDisplay::display(c.spec), c.display) << c.spec;
    EXPECT_EQ(HotkeyDisplay::displayJoined(c.spec), c.joined) << c.spec;
  }
}

TEST(HotkeyDisplay, Tables) {
  EXPECT_EQ(HotkeyDisplay::codeDisplay().size(), 33u);
  EXPECT_EQ(HotkeyDisplay::fnIntrinsicCodes().size(), 28u);
  // Every named key has exactly one token, and the token names that key.
  std::set<KeyCode> codes;
  for (const auto& [name, code] : HotkeyParse::keyCodes()) codes.insert(code);
  EXPECT_EQ(HotkeyDisplay::codeToken().size(), codes.size());
  for (const auto& [code, token] : HotkeyDisplay::codeToken()) {
    EXPECT_EQ(HotkeyParse::keyCodes().at(token), code) << token;
  }
  EXPECT_EQ(HotkeyDisplay::renderKeyLabel(0), "A");
  EXPECT_EQ(HotkeyDisplay::renderKeyLabel(27), "-");
  EXPECT_EQ(HotkeyDisplay::renderKeyLabel(122), "F1");
  // A code with no label falls back to "key " followed by its number.
  EXPECT_EQ(HotkeyDisplay::renderKeyLabel(83), "key 83");
}

// A modifier chip has a symbol and a label, and the key chip has only a label. Chips come out in
// the fixed modifier order with the key last. A spec holding an unknown token, or an empty one,
// gives no chips.
TEST(HotkeyDisplay, Chips) {
  auto chips = HotkeyDisplay::chips("alt+f13");
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].symbol, "\u2325");
  EXPECT_EQ(chips[0].label, "Alt");  // as a PC keyboard labels the key
  EXPECT_EQ(chips[1].symbol, std::nullopt);
  EXPECT_EQ(chips[1].label, "F13");

  chips = HotkeyDisplay::chips("fn+cmd+shift+alt+ctrl+space");
  std::vector<std::string> full, compact;
  for (const Chip& c : chips) {
    full.push_back(c.fullText());
    compact.push_back(c.compactText());
  }
  EXPECT_THAT(full, ::testing::ElementsAre("\u2303 Ctrl", "\u2325 Alt", "\u21E7 Shift", "\u2318 Super", "fn", "Space"));
  EXPECT_THAT(compact, ::testing::ElementsAre("\u2303", "\u2325", "\u21E7", "\u2318", "fn", "Space"));

  EXPECT_TRUE(HotkeyDisplay::chips("ctrl+hyper").empty());
  EXPECT_TRUE(HotkeyDisplay::chips("").empty());

  // Ids are fresh UUIDs: the same text makes chips that differ.
  // Upper-case hex in 8-4-4-4-12 groups, version 4, RFC 4122 variant.
  auto isUUID = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
      if (!dash && std::islower(static_cast<unsigned char>(id[i]))) return false;
    }
    return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
  };
  auto a = HotkeyDisplay::chips("ctrl+a");
  auto b = HotkeyDisplay::chips("ctrl+a");
  EXPECT_TRUE(isUUID(a[0].id)) << a[0].id;
  EXPECT_TRUE(isUUID(a[1].id)) << a[1].id;
  EXPECT_NE(a[0].id, a[1].id);
  // Chips from the same spec differ only by their ids: once the ids are copied across, the two
  // lists compare equal.
  EXPECT_NE(a, b);
  b[0].id = a[0].id;
  b[1].id = a[1].id;
  EXPECT_EQ(a, b);
}

TEST(ChipRow, FirstFormThatFits) {
  // One point per byte keeps the arithmetic visible.
  auto measure = [](std::string_view s) { return static_cast<double>(s.size()); };
  // "ctrl+a": full "⌃ Ctrl" (8 bytes) and "A" (1): 8+16 + 4 + 1+16 = 45.
  // Compact "⌃" (3) and "A": 3+16 + 4 + 1+16 = 40.
  auto l = ChipRow::layout("ctrl+a", 45, measure);
  // A form fits when its total width is at or below the space available: 45 exactly fits full,
  // 44.9 does not, and 39 is below compact's 40, so the plain text form is used.
  EXPECT_EQ(l.form, ChipRow::Form::full);
  EXPECT_THAT(l.chipTexts, ::testing::ElementsAre("\u2303 Ctrl", "A"));
  l = ChipRow::layout("ctrl+a", 44.9, measure);
  EXPECT_EQ(l.form, ChipRow::Form::compact);
  EXPECT_THAT(l.chipTexts, ::testing::ElementsAre("\u2303", "A"));
  l = ChipRow::layout("ctrl+a", 39, measure);
  EXPECT_EQ(l.form, ChipRow::Form::text);
  EXPECT_EQ(l.text, "\u2303A");
  // A text that does not parse has no chips: it shows as text whatever the width.
  l = ChipRow::layout("nonsense", 1000, measure);
  EXPECT_EQ(l.form, ChipRow::Form::text);
  EXPECT_EQ(l.text, "nonsense");
}

// Every field binds to a string owned by the test through a getter and a setter. All fields share
// one coordinator, which is what lets a click on one field stop another.
class CaptureTest : public ::testing::Test {
 protected:
  std::shared_ptr<HotkeyCaptureField> field(std::string& spec, bool allowEmpty) {
    auto f = std::make_shared<HotkeyCaptureField>(
        coordinator, HotkeyCaptureField::Binding{[&spec] { return spec; }, [&spec](const std::string& s) { spec = s; }},
        allowEmpty, "Not set");
    f->onChange = [this] { ++changes; };
    return f;
  }
  // A key press going to this application.
  bool press(KeyCode code, ModifierFlags flags) { return keys.emit(MonitorScope::local, down(code, flags)); }

  FakeKeyEventSource keys;
  HotkeyCaptureCoordinator coordinator{keys};
  int changes = 0;
};

TEST_F(CaptureTest, ClickRecordsTheNextKeyAndSwallowsIt) {
  std::string spec = "ctrl+alt+space";
  auto f = field(spec, false);
  EXPECT_TRUE(f->showsChips());
  f->click();
  EXPECT_TRUE(f->capturing());
  EXPECT_FALSE(f->showsChips());
  EXPECT_STREQ(f->hint(), "(Esc to cancel)");
  // A click installs exactly one local keyDown monitor and one local flagsChanged monitor, and a
  // second click adds none.
  EXPECT_EQ(keys.liveMonitors(MonitorScope::local, KeyEventKind::keyDown), 1u);
  EXPECT_EQ(keys.liveMonitors(MonitorScope::local, KeyEventKind::flagsChanged), 1u);
  f->click();  // already recording: nothing new
  EXPECT_EQ(keys.liveMonitors(), 2u);

  EXPECT_TRUE(press(96, kCmd | kShift));
  EXPECT_EQ(spec, "shift+cmd+f5");
  EXPECT_FALSE(f->capturing());
  EXPECT_EQ(keys.liveMonitors(), 0u);
  EXPECT_FALSE(press(0, 0));  // no longer swallowed
  EXPECT_EQ(spec, "shift+cmd+f5");
}

// Escape cancels even with modifiers held. Backspace (51) and forward delete (117) clear the spec
// only when empty is allowed, and otherwise end the recording with the spec unchanged. Every case
// ends the recording and removes both monitors.
TEST_F(CaptureTest, EscapeDeleteAndUnnamedKeys) {
  struct Case {
    bool allowEmpty;
    KeyCode key;
    ModifierFlags flags;
    std::string after;
  };
  for (const Case& c : std::vector<Case>{
           {false, 53, 0, "ctrl+a"},      // Escape cancels
           {false, 53, kCtrl, "ctrl+a"},  // with modifiers too
           {false, 51, 0, "ctrl+a"},      // Backspace cannot clear
           {true, 51, 0, ""},             // unless empty is allowed
           {true, 117, kShift, ""},       // forward delete likewise
           {false, 117, 0, "ctrl+a"},
           {false, 36, 0, "return"},  // Return is captured as return
       }) {
    std::string spec = "ctrl+a";
    auto f = field(spec, c.allowEmpty);
    f->click();
    EXPECT_STREQ(f->hint(), c.allowEmpty ? "(Esc to cancel, Delete to clear)" : "(Esc to cancel)");
    EXPECT_TRUE(press(c.key, c.flags));
    EXPECT_EQ(spec, c.after) << c.key;
    EXPECT_FALSE(f->capturing()) << c.key;
    EXPECT_EQ(keys.liveMonitors(), 0u);
  }
  std::string spec = "ctrl+a";
  auto f = field(spec, true);
  f->click();
  // An unnamed key is swallowed but ignored, so recording goes on and a later named key is still
  // captured.
  EXPECT_TRUE(press(83, kCtrl));  // keypad 1: no name, ignored, still recording
  EXPECT_TRUE(f->capturing());
  EXPECT_EQ(spec, "ctrl+a");
  EXPECT_TRUE(press(0, kCtrl | kFn));
  EXPECT_EQ(spec, "ctrl+fn+a");
}

TEST_F(CaptureTest, ClickingASecondFieldStopsTheFirstUnchanged) {
  std::string specA = "ctrl+a", specB = "f13";
  auto a = field(specA, false);
  auto b = field(specB, false);
  a->click();
  b->click();
  EXPECT_FALSE(a->capturing());
  EXPECT_TRUE(b->capturing());
  // The first field's two monitors are gone and the second's two are in place, so the count stays
  // at 2.
  EXPECT_EQ(keys.liveMonitors(), 2u);
  press(49, kAlt);
  EXPECT_EQ(specA, "ctrl+a");
  EXPECT_EQ(specB, "alt+space");
  EXPECT_EQ(keys.liveMonitors(), 0u);
}

// disappear() on a field that is not recording leaves another field's recording alone. Destroying
// a field that is recording removes its monitors.
TEST_F(CaptureTest, DisappearingEndsOnlyItsOwnRecording) {
  std::string specA = "ctrl+a", specB = "f13";
  auto a = field(specA, false);
  auto b = field(specB, false);
  b->click();
  a->disappear();  // not recording: b keeps recording
  EXPECT_TRUE(b->capturing());
  EXPECT_EQ(keys.liveMonitors(), 2u);
  b->disappear();
  EXPECT_FALSE(b->capturing());
  EXPECT_EQ(keys.liveMonitors(), 0u);
  EXPECT_EQ(specB, "f13");

  // A field dropped while recording takes its recording with it.
  b->click();
  b.reset();
  EXPECT_EQ(keys.liveMonitors(), 0u);
  EXPECT_FALSE(press(0, 0));
  EXPECT_EQ(specA, "ctrl+a");
}

// The hotkeys listen to our own windows too; while a field records, the
// keys typed into it (modifiers on their way included) must not set them off.
TEST_F(CaptureTest, HotkeysStayQuietWhileAFieldRecordsAndModifiersAloneKeepItWaiting) {
  // The hold hotkey is bound to the bare modifiers ctrl+alt, and the toggle to ctrl+alt+k (code
  // 40, as the captured spec shows). While the field records, every flagsChanged and keyDown event
  // is swallowed, so neither hotkey sees it. Once recording ends, emit returns false and the same
  // events fire both hotkeys when the loop runs.
  hb::testing::FakeMainLoop loop;
  int holds = 0, toggles = 0;
  auto hold = std::get<0>(HoldHotkey::make(
      "ctrl+alt", [&] { ++holds; }, [] {}, keys, loop));
  auto toggle = std::get<0>(ToggleHotkey::make(
      "ctrl+alt+k", [&] { ++toggles; }, keys, loop));
  hold->start();
  toggle->start();
  std::string spec = "f13";
  auto f = field(spec, false);
  f->click();
  auto flags = [&](ModifierFlags m) { return keys.emit(MonitorScope::local, {KeyEventKind::flagsChanged, 59, m}); };
  EXPECT_TRUE(flags(kCtrl));
  EXPECT_TRUE(flags(kCtrl | kAlt));
  EXPECT_TRUE(f->capturing());  // modifiers alone record nothing
  EXPECT_EQ(spec, "f13");
  EXPECT_TRUE(press(40, kCtrl | kAlt));
  EXPECT_EQ(spec, "ctrl+alt+k");
  loop.runPending();
  EXPECT_EQ(holds, 0);
  EXPECT_EQ(toggles, 0);
  // Recording over: the same keys reach the hotkeys again.
  EXPECT_FALSE(flags(kCtrl));
  EXPECT_FALSE(flags(kCtrl | kAlt));
  EXPECT_FALSE(press(40, kCtrl | kAlt));
  loop.runPending();
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(toggles, 1);
  hold->stop();
  toggle->stop();
}

// Tokens are capitalized and joined with '+', cmd is spoken as "Super", and only the first letter
// is raised, as in "Pageup". Text that does not parse is returned unchanged.
TEST(HotkeyDisplay, SpokenForScreenReaders) {
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"ctrl+alt+space", "Ctrl+Alt+Space"},
      {"cmd+return", "Super+Return"},
      {"fn+f5", "Fn+F5"},
      {"shift+pageup", "Shift+Pageup"},
      {"ctrl+alt", "Ctrl+Alt"},
      {"nonsense", "nonsense"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HotkeyDisplay::spoken(c.spec), c.want) << c.spec;
}

// The name joins the caller's label with the spoken spec. After Delete clears the spec, the
// placeholder given at construction, "Not set", is used.
TEST_F(CaptureTest, AccessibleTextFollowsTheState) {
  std::string spec = "ctrl+alt+space";
  auto f = field(spec, true);
  EXPECT_EQ(f->accessibleName("Hold-to-talk hotkey"), "Hold-to-talk hotkey: Ctrl+Alt+Space");
  EXPECT_EQ(f->accessibleDescription(), "Press Space to record a new shortcut");
  f->click();
  EXPECT_EQ(f->accessibleDescription(), "Press shortcut (Esc to cancel, Delete to clear)");
  press(51, 0);
  EXPECT_EQ(f->accessibleName("Toggle hotkey"), "Toggle hotkey: Not set");
}

// onChange fires when recording starts, when a key is captured, when a new recording starts, and
// when another field's click preempts this one. Only the first field's changes are counted,
// because the other field's onChange is cleared.
TEST_F(CaptureTest, ViewIsToldAboutEveryChange) {
  std::string spec = "";
  auto f = field(spec, true);
  EXPECT_FALSE(f->showsChips());  // empty: the placeholder shows
  EXPECT_EQ(f->placeholder(), "Not set");
  f->click();
  EXPECT_EQ(changes, 1);
  press(0, kCtrl);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(f->showsChips());
  f->click();
  EXPECT_EQ(changes, 3);
  std::string otherSpec;
  auto other = field(otherSpec, true);
  other->onChange = nullptr;
  other->click();  // preempts f, which is told
  EXPECT_FALSE(f->capturing());
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace hb::app
