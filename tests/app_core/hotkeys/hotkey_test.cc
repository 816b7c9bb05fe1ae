/*
 * Tests hotkey parsing and the two hotkey kinds built on it. HotkeyParse::parse turns a spec such
 * as "ctrl+alt+space" into modifier flags and an optional key code, or into a ParseError carrying
 * a kind, the offending text and a description. HoldHotkey reports press and release, and
 * ToggleHotkey reports one call per matching key-down. Both register monitors on a
 * FakeKeyEventSource when started and queue their callbacks on a FakeMainLoop, so nothing is
 * called until runPending drains the queue. The tests drive keys and flags by hand and check the
 * callback log and how many monitors stay live across start, stop and destruction.
 */
#include "app/core/hotkeys/hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/testing/fake_keys.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using Kind = HotkeyParse::ParseError::Kind;
using testing::FakeKeyEventSource;
using hb::testing::FakeMainLoop;

// Short names for the modifier flags, so a mask reads as kCtrl | kAlt.
constexpr ModifierFlags kCtrl = Modifier::kControl;
constexpr ModifierFlags kAlt = Modifier::kOption;
constexpr ModifierFlags kShift = Modifier::kShift;
constexpr ModifierFlags kCmd = Modifier::kCommand;
constexpr ModifierFlags kFn = Modifier::kFunction;

TEST(HotkeyParse, Grammar) {
  struct Case {
    std::string spec;
    ModifierFlags mods;
    std::optional<KeyCode> key;
  };
  // Names are case-insensitive and order-free, and spaces and angle brackets around each piece are
  // trimmed. Synonyms and repeats merge into one flag, and empty pieces are skipped. A spec with
  // only modifiers has no key code, while key code 0 is a real key and differs from none.
  for (const Case& c : std::vector<Case>{
           {"ctrl+alt+space", kCtrl | kAlt, 49},
           {"SPACE+CTRL+ALT", kCtrl | kAlt, 49},
           {"Ctrl + <Alt> + SPACE", kCtrl | kAlt, 49},
           {"<ctrl>+<f13>", kCtrl, 105},
           {"ctrl+F13", kCtrl, 105},
           {"fn", kFn, std::nullopt},
           {"function", kFn, std::nullopt},
           {"ctrl+alt", kCtrl | kAlt, std::nullopt},
           {"f13", 0, 105},
           {"cmd+command+meta+win", kCmd, std::nullopt},
           {"opt+option+shift", kAlt | kShift, std::nullopt},
           {"control+a", kCtrl, 0},
           {"++ctrl++a++", kCtrl, 0},
           {"ctrl+<>+a", kCtrl, 0},  // a piece that trims to nothing is skipped
           {"ctrl+ +a", kCtrl, 0},
           {"enter", 0, 36},
           {"return", 0, 36},
           {"backspace", 0, 51},
           {"esc", 0, 53},
           {"ctrl+,", kCtrl, 43},
           {"ctrl+\\", kCtrl, 42},
           {"shift+=", kShift, 24},
           {"alt+`", kAlt, 50},
           {"pagedown", 0, 121},
       }) {
    SCOPED_TRACE(c.spec);
    auto r = HotkeyParse::parse(c.spec);
    ASSERT_TRUE(r.ok()) << r.error().errorDescription();
    EXPECT_EQ(r.value().modifiers, c.mods);
    EXPECT_EQ(r.value().keyCode, c.key);
  }
}

TEST(HotkeyParse, Errors) {
  struct Case {
    std::string spec;
    Kind kind;
    std::string text;
    std::string description;
  };
  // Pieces are checked left to right and the first failure wins. In "a+b+zz" the second key is
  // found before "zz" is reached, while in "a+zz+b" the unknown "zz" comes first. The reported
  // text is the lower-cased piece after trimming spaces and brackets, but tabs are kept. For the
  // empty kind it is the whole spec as given.
  for (const Case& c : std::vector<Case>{
           {"", Kind::empty, "", "empty hotkey: "},
           {"+", Kind::empty, "+", "empty hotkey: +"},
           {" + ", Kind::empty, " + ", "empty hotkey:  + "},
           {"<>", Kind::empty, "<>", "empty hotkey: <>"},
           {"++", Kind::empty, "++", "empty hotkey: ++"},
           {"ctrl+a+b", Kind::multipleNonModifierKeys, "ctrl+a+b", "multiple non-modifier keys in hotkey: ctrl+a+b"},
           {"a+b+zz", Kind::multipleNonModifierKeys, "a+b+zz", "multiple non-modifier keys in hotkey: a+b+zz"},
           {"a+zz+b", Kind::unknownToken, "zz", "unknown key in hotkey: zz"},
           {"ctrl+hyper", Kind::unknownToken, "hyper", "unknown key in hotkey: hyper"},
           {"Ctrl+ <HYPER> ", Kind::unknownToken, "hyper", "unknown key in hotkey: hyper"},
           {"ctrl+\tspace", Kind::unknownToken, "\tspace", "unknown key in hotkey: \tspace"},  // tabs stay
           {"ctrl+kp1", Kind::unknownToken, "kp1", "unknown key in hotkey: kp1"},
           {"ctrl+space bar", Kind::unknownToken, "space bar", "unknown key in hotkey: space bar"},
           // Letters beyond ASCII are lower-cased too (only ASCII was).
           {"ctrl+É", Kind::unknownToken, "é", "unknown key in hotkey: é"},
           {"ALT+ΣΠ", Kind::unknownToken, "σπ", "unknown key in hotkey: σπ"},
           {"ctrl+Ж+a", Kind::unknownToken, "ж", "unknown key in hotkey: ж"},
           {"ctrl+İ", Kind::unknownToken, "i\u0307", "unknown key in hotkey: i\u0307"},  // never the key i
       }) {
    SCOPED_TRACE(c.spec);
    auto r = HotkeyParse::parse(c.spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().errorDescription(), c.description);
  }
}

TEST(HotkeyParse, NameTables) {
  // Twelve names map to modifier flags and 83 to key codes. The string below lists each key name
  // immediately followed by its code.
  EXPECT_EQ(HotkeyParse::modifierFlags().size(), 12u);
  ASSERT_EQ(HotkeyParse::keyCodes().size(), 83u);
  // Every key name with its code, as the virtual key codes of an ANSI keyboard.
  const std::string expected =
      "a0 s1 d2 f3 h4 g5 z6 x7 c8 v9 b11 q12 w13 e14 r15 y16 t17 o31 u32 i34 p35 l37 j38 k40 n45 m46 "
      "118 219 320 421 622 523 925 726 828 029 =24 -27 ]30 [33 '39 ;41 \\42 ,43 /44 .47 `50 "
      "return36 enter36 tab48 space49 delete51 backspace51 escape53 esc53 "
      "f1122 f2120 f399 f4118 f596 f697 f798 f8100 f9101 f10109 f11103 f12111 f13105 f14107 f15113 f16106 "
      "f1764 f1879 f1980 f2090 home115 pageup116 end119 pagedown121 left123 right124 down125 up126";
  std::istringstream in(expected);
  std::string entry;
  int checked = 0;
  while (in >> entry) {
    // The name is everything before the trailing digits that fit a known code;
    // try the longest name that the table knows.
    bool found = false;
    // Cuts are tried from the longest name down, and a cut counts only if that name's code equals
    // the rest. For example, "f1122" fails as "f112", fails as "f11" with "22" because f11's code
    // is 103, and succeeds as "f1" with "122".
    for (size_t cut = entry.size() - 1; cut >= 1 && !found; --cut) {
      auto it = HotkeyParse::keyCodes().find(entry.substr(0, cut));
      if (it != HotkeyParse::keyCodes().end() && std::to_string(it->second) == entry.substr(cut)) found = true;
    }
    EXPECT_TRUE(found) << entry;
    ++checked;
  }
  // Every entry is checked once, and the count matches the table's 83 keys.
  EXPECT_EQ(checked, 83);
}

TEST(HotkeyParse, ModifierTestIgnoresExtraAndForeignBits) {
  // The required flags need only be a subset of those held. Extra modifiers and unrelated bits
  // such as caps lock are ignored, and a missing required flag fails even when other bits are set.
  EXPECT_TRUE(modifiersSatisfied(kCtrl | kAlt, kCtrl | kAlt | kShift));
  EXPECT_TRUE(modifiersSatisfied(0, kCtrl | kCmd));
  EXPECT_TRUE(modifiersSatisfied(kCtrl, kCtrl | 0x10000 /* caps lock */ | 0x200000 /* numeric pad */));
  EXPECT_FALSE(modifiersSatisfied(kCtrl | kAlt, kCtrl));
  EXPECT_FALSE(modifiersSatisfied(kFn, 0x10000));
}

class HoldHotkeyTest : public ::testing::Test {
 protected:
  // std::get unwraps the shared_ptr alternative and throws if parsing failed, so each spec used
  // here must parse.
  std::shared_ptr<HoldHotkey> make(const std::string& spec) {
    auto r = HoldHotkey::make(
        spec, [this] { log.push_back("press"); }, [this] { log.push_back("release"); }, keys, loop);
    return std::get<std::shared_ptr<HoldHotkey>>(r);
  }

  FakeKeyEventSource keys;
  FakeMainLoop loop;
  std::vector<std::string> log;
};

TEST_F(HoldHotkeyTest, ReleaseComesWithTheFirstRequiredKeyToGo) {
  auto hk = make("ctrl+alt+space");
  hk->start();
  // A hold hotkey watches key-down, key-up and flag changes in both the global and the local
  // scope, six monitors in all.
  EXPECT_EQ(keys.liveMonitors(), 6u);
  keys.flags(kCtrl);
  keys.flags(kCtrl | kAlt);
  keys.keyDown(49, kCtrl | kAlt);
  EXPECT_TRUE(log.empty());  // queued, not called from the handler
  loop.runPending();
  EXPECT_EQ(log, std::vector<std::string>{"press"});
  // Repeats of a key already held add no second press.
  keys.keyDown(49, kCtrl | kAlt, true);  // auto-repeat
  keys.keyDown(49, kCtrl | kAlt, true);
  keys.flags(kAlt);  // control goes first
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));
  // Once released, neither the key going up nor the last modifier going adds another release.
  keys.keyUp(49, kAlt);
  keys.flags(0);
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));
}

TEST_F(HoldHotkeyTest, ExtraModifiersAndOtherKeysDoNotMatter) {
  auto hk = make("ctrl+alt+space");
  hk->start();
  keys.flags(kCtrl | kAlt | kShift | kCmd);
  keys.keyDown(0, kCtrl | kAlt | kShift | kCmd);  // "a" is not our key
  loop.runPending();
  EXPECT_TRUE(log.empty());
  keys.keyDown(49, kCtrl | kAlt | kShift | kCmd);
  keys.keyUp(0, kCtrl | kAlt | kShift | kCmd);
  // Losing modifiers that were never required keeps the hold; only the key going up ends it.
  keys.flags(kCtrl | kAlt);  // shift and command go: still held
  loop.runPending();
  EXPECT_EQ(log, std::vector<std::string>{"press"});
  keys.keyUp(49, kCtrl | kAlt);
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));
}

TEST_F(HoldHotkeyTest, ModifierOnlyHotkeyFollowsTheModifier) {
  auto hk = make("fn");
  hk->start();
  // With no key in the spec, press follows the required flag alone, and extra flags such as shift
  // don't matter.
  keys.flags(kFn);
  keys.flags(kFn | kShift);
  loop.runPending();
  EXPECT_EQ(log, std::vector<std::string>{"press"});
  keys.keyDown(0, kFn);  // key events do not matter to a modifier-only hotkey
  keys.keyUp(0, kFn);
  keys.flags(kShift);
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));
  // Both changes are queued before one drain and both are delivered in order, so edges are not
  // merged.
  keys.flags(kFn);
  keys.flags(0);
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release", "press", "release"}));
}

TEST_F(HoldHotkeyTest, KeyOnlyHotkeyFiresWithAnyModifiers) {
  auto hk = make("f13");
  hk->start();
  // A key-only hotkey requires no flags, so any held modifiers are accepted and the key going up
  // releases it.
  keys.keyDown(105, kCmd | kShift);
  keys.keyUp(105, 0);
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));
}

TEST_F(HoldHotkeyTest, ModifiersHeldBeforeStartAreSeenOnlyOnTheNextChange) {
  auto hk = make("ctrl+space");
  hk->start();
  // Modifier state comes only from flag-change events, not from the flags a key event carries.
  // With no flag change seen yet, this key-down does nothing.
  keys.keyDown(49, kCtrl);  // control was already down when start ran
  loop.runPending();
  EXPECT_TRUE(log.empty());
  // The key is still held, so the first flag change that adds control completes the combination
  // and presses.
  keys.flags(kCtrl | kShift);
  loop.runPending();
  EXPECT_EQ(log, std::vector<std::string>{"press"});
}

TEST_F(HoldHotkeyTest, StopWhileHeldReleasesOnceAndAtOnce) {
  auto hk = make("ctrl+space");
  hk->start();
  keys.flags(kCtrl);
  keys.keyDown(49, kCtrl);
  loop.runPending();
  // A hold in progress is released inside stop itself, not through the loop, and every monitor is
  // removed.
  hk->stop();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));  // synchronous
  EXPECT_EQ(keys.liveMonitors(), 0u);
  // A second stop finds nothing held and nothing registered, and events sent after stop reach
  // nobody.
  hk->stop();
  keys.keyUp(49, 0);
  keys.flags(0);
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));

  // Reusable, and state was reset: the old modifiers are not remembered.
  hk->start();
  // After restart the key goes down with no flag change seen yet. The old control state was
  // cleared, so nothing fires until flags arrive.
  keys.keyDown(49, kCtrl);
  loop.runPending();
  EXPECT_EQ(log.size(), 2u);
  keys.flags(kCtrl);
  loop.runPending();
  EXPECT_EQ(log.back(), "press");
}

TEST_F(HoldHotkeyTest, APressQueuedBeforeStopDoesNotOutliveTheRelease) {
  auto hk = make("ctrl+space");
  hk->start();
  keys.flags(kCtrl);
  keys.keyDown(49, kCtrl);  // press queued
  // stop reports the release at once, and the queued press is then dropped, so the log holds a
  // release with no press before it.
  hk->stop();               // release delivered now
  loop.runPending();
  EXPECT_EQ(log, std::vector<std::string>{"release"});
}

TEST_F(HoldHotkeyTest, AQueuedReleaseIsDeliveredEvenIfTheHotkeyIsDropped) {
  auto hk = make("ctrl+space");
  hk->start();
  keys.flags(kCtrl);
  keys.keyDown(49, kCtrl);
  loop.runPending();
  keys.keyUp(49, kCtrl);  // release queued
  hk->stop();
  // The release was queued before stop, so stop finds nothing held and adds none. The queued call
  // still runs after the hotkey is destroyed.
  hk.reset();
  loop.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"press", "release"}));
}

TEST_F(HoldHotkeyTest, DroppingWithoutStopLeavesNothingBehind) {
  auto hk = make("ctrl+space");
  hk->start();
  keys.flags(kCtrl);
  keys.keyDown(49, kCtrl);
  // Destroying the hotkey without stop also removes its monitors.
  hk.reset();  // the queued press finds its hotkey gone
  loop.runPending();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(keys.liveMonitors(), 0u);
}

TEST_F(HoldHotkeyTest, RefusedMonitorsAreNotRecordedAndRestartDoesNotStack) {
  auto hk = make("ctrl+space");
  // While monitors are refused, start records none. A later start registers the full set, and
  // starting again does not add a second set.
  keys.refuseMonitors(true);
  hk->start();
  EXPECT_EQ(hk->monitorCount(), 0u);
  keys.refuseMonitors(false);
  hk->start();
  hk->start();
  EXPECT_EQ(hk->monitorCount(), 6u);
  EXPECT_EQ(keys.liveMonitors(), 6u);
  // Exactly one monitor per scope and event kind.
  for (auto scope : {MonitorScope::global, MonitorScope::local}) {
    for (auto kind : {KeyEventKind::keyDown, KeyEventKind::keyUp, KeyEventKind::flagsChanged}) {
      EXPECT_EQ(keys.liveMonitors(scope, kind), 1u);
    }
  }
}

TEST_F(HoldHotkeyTest, LocalEventsCountAndPassOn) {
  auto hk = make("ctrl+space");
  hk->start();
  // emit returning false means the local event is passed on to the app. It still drives the
  // hotkey, so the press follows.
  EXPECT_FALSE(keys.emit(MonitorScope::local, {KeyEventKind::flagsChanged, 0, kCtrl}));
  EXPECT_FALSE(keys.emit(MonitorScope::local, {KeyEventKind::keyDown, 49, kCtrl}));
  loop.runPending();
  EXPECT_EQ(log, std::vector<std::string>{"press"});
}

TEST(HotkeyMake, ParseFailureMakesNoHotkey) {
  FakeKeyEventSource keys;
  FakeMainLoop loop;
  auto hold = HoldHotkey::make(
      "ctrl+hyper", [] {}, [] {}, keys, loop);
  // make returns the ParseError in the variant instead of a hotkey, for either hotkey kind.
  ASSERT_TRUE(std::holds_alternative<HotkeyParse::ParseError>(hold));
  EXPECT_EQ(std::get<HotkeyParse::ParseError>(hold).errorDescription(), "unknown key in hotkey: hyper");
  auto toggle = ToggleHotkey::make(
      "", [] {}, keys, loop);
  ASSERT_TRUE(std::holds_alternative<HotkeyParse::ParseError>(toggle));
  EXPECT_EQ(std::get<HotkeyParse::ParseError>(toggle).kind, Kind::empty);
}

class ToggleHotkeyTest : public ::testing::Test {
 protected:
  std::shared_ptr<ToggleHotkey> make(const std::string& spec) {
    // Same unwrapping as the hold fixture: std::get throws if the spec fails to parse.
    return std::get<std::shared_ptr<ToggleHotkey>>(ToggleHotkey::make(
        spec, [this] { ++toggles; }, keys, loop));
  }
  FakeKeyEventSource keys;
  FakeMainLoop loop;
  int toggles = 0;
};

TEST_F(ToggleHotkeyTest, EveryMatchingKeyDownCountsIncludingRepeats) {
  auto hk = make("ctrl+alt+t");
  hk->start();
  // A toggle watches key-down only, once in each scope.
  EXPECT_EQ(keys.liveMonitors(), 2u);
  EXPECT_EQ(keys.liveMonitors(MonitorScope::global, KeyEventKind::keyDown), 1u);
  EXPECT_EQ(keys.liveMonitors(MonitorScope::local, KeyEventKind::keyDown), 1u);
  keys.keyDown(17, kCtrl | kAlt);
  keys.keyDown(17, kCtrl | kAlt, true);
  // Every matching key-down toggles, including auto-repeats and key-downs with extra modifiers, so
  // three calls are queued.
  keys.keyDown(17, kCtrl | kAlt | kShift, true);
  EXPECT_EQ(toggles, 0);  // queued
  loop.runPending();
  EXPECT_EQ(toggles, 3);
  // A key-down missing a required modifier, a different key and a key-up all add nothing.
  keys.keyDown(17, kCtrl);         // option missing
  keys.keyDown(16, kCtrl | kAlt);  // another key
  keys.keyUp(17, kCtrl | kAlt);
  // A local key-down toggles too, giving the fourth call, and is still passed on.
  EXPECT_FALSE(keys.emit(MonitorScope::local, {KeyEventKind::keyDown, 17, kCtrl | kAlt}));  // passed on
  loop.runPending();
  EXPECT_EQ(toggles, 4);
  hk->stop();
  EXPECT_EQ(keys.liveMonitors(), 0u);
  // After stop the monitors are gone and key-downs no longer toggle.
  keys.keyDown(17, kCtrl | kAlt);
  loop.runPending();
  EXPECT_EQ(toggles, 4);
}

TEST_F(ToggleHotkeyTest, ModifierOnlyToggleNeverFires) {
  auto hk = make("ctrl+alt");
  hk->start();
  keys.flags(kCtrl | kAlt);
  // With no key in the spec there is no key-down to match, so neither the flag change nor any key
  // fires the toggle.
  keys.keyDown(17, kCtrl | kAlt);
  keys.keyDown(49, kCtrl | kAlt);
  loop.runPending();
  EXPECT_EQ(toggles, 0);
}

}  // namespace
}  // namespace hb::app
