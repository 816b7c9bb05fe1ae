/*
 * Tests PasteUndo, which takes the text of the newest paste from pasted() and, on undo(), erases
 * it by posting one Backspace per character through the key injector. It erases only while the
 * same window has the focus and no key has been typed since the paste. Key-downs that are not
 * typing do not count: the paste chord's own echo (once, within kOwnStrokeWindow), the registered
 * undo hotkeys, modifier changes and the undo's own Backspaces. It refuses, with a reason and
 * without posting anything, text over kMaxCharacters or text that targets erase differently. The
 * fixture wires a fake key source, fake injector, fake main loop, a table-driven Unicode counter
 * and a settable focus, and further tests cover backspacesToErase and isTerminalClass.
 */
#include "app/core/shell/paste_undo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/text/text.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_paste.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;

// The undo hotkey's chord: registered through setOwnHotkeys, so a key-down with exactly these
// modifiers and kZ is the user's undo, not typing.
constexpr ModifierFlags kCtrlAlt = Modifier::kControl | Modifier::kOption;
constexpr KeyCode kA = 0;
constexpr KeyCode kZ = 6;

// Clusters as UAX #29 makes them for the few texts below: combining accents,
// skin tones and variation selectors join the code point before them, a
// joiner joins its neighbours, regional indicators pair up.
class TableUnicode final : public UnicodeText {
 public:
  // Counts a new cluster at each code point that neither extends the one before, follows a joiner,
  // nor closes an open flag pair. For a thumbs-up followed by a skin tone, the thumb counts 1 and
  // the tone extends it, giving 1. For two regional indicators, the first counts 1 and opens the
  // pair, and the second closes it without counting, giving 1.
  std::size_t graphemeClusters(std::string_view utf8) const override {
    std::size_t clusters = 0;
    bool afterJoiner = false;
    bool openFlag = false;
    // Text that is not valid UTF-8 decodes to nothing, so it counts zero clusters.
    const std::u32string codePoints = decodeUTF8(utf8).value_or(U"");
    for (char32_t c : codePoints) {
      const bool extends = isMark(c) || (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0xFE0F || c == 0x200D;
      const bool indicator = c >= 0x1F1E6 && c <= 0x1F1FF;
      if (!(extends || afterJoiner || (indicator && openFlag))) ++clusters;
      // Toggles, so a third indicator opens a new pair and is counted again.
      openFlag = indicator && !openFlag;
      afterJoiner = c == 0x200D;
    }
    return clusters;
  }
  // Marks, the joiner and the variation selector take no column of their own.
  bool zeroWidth(char32_t c) const override { return isMark(c) || c == 0x200D || c == 0xFE0F; }

 private:
  static bool isMark(char32_t c) { return c >= 0x0300 && c <= 0x036F; }
};

// The window with the focus, as the test sets it; counts the questions.
class FakeFocus final : public FocusedWindow {
 public:
  Result<WindowIdentity> focused() override {
    ++asked;
    return now;
  }
  // The identity the paste is recorded against. Cases change it between paste and undo to move the
  // focus or to make the lookup fail, and `asked` counts the lookups.
  Result<WindowIdentity> now = WindowIdentity{7, "hb-target"};
  int asked = 0;
};

// Public: the cases' steps reach the members through the fixture.
class PasteUndoTest : public ::testing::Test {
 public:
  // Takes the injector as an argument so each table case can count strokes on a fresh one. A null
  // focus stands for a session that cannot tell the focus.
  std::unique_ptr<PasteUndo> make(FocusedWindow* focus, testing::FakeKeyInjector& injector) {
    return std::make_unique<PasteUndo>(PasteUndo::Env{keys_, injector, loop_, unicode_, focus});
  }
  std::unique_ptr<PasteUndo> make(FocusedWindow* focus) { return make(focus, injector_); }
  // A paste as the Paster makes it: Shift+Insert, down and up.
  void paste(PasteUndo& undo, const std::string& text) {
    // The paste chord's down and up strokes. Their echoes on the key source are what undo() must
    // recognise as its own.
    undo.pasted(text, {{Key::kInsert, true, Modifier::kShift}, {Key::kInsert, false, Modifier::kShift}});
  }
  // Counts key-downs while also asserting that every posted stroke is an unmodified Backspace, so
  // any other stroke fails the test.
  static std::size_t backspacesPosted(const testing::FakeKeyInjector& injector) {
    std::size_t n = 0;
    for (const KeyStroke& s : injector.strokes()) {
      EXPECT_EQ(s.keyCode, Key::kBackspace);
      EXPECT_EQ(s.flags, 0u);
      n += s.down ? 1 : 0;
    }
    return n;
  }

  hb::testing::FakeMainLoop loop_;
  testing::FakeKeyEventSource keys_;
  testing::FakeKeyInjector injector_;
  TableUnicode unicode_;
  FakeFocus focus_;
};

TEST_F(PasteUndoTest, ErasesOnlyTheSameWindowsUntypedPasteAndSaysWhyNot) {
  // Exactly kMaxCharacters single-byte characters, which is accepted. The "one character too long"
  // case appends one more and is refused.
  const std::string longest(PasteUndo::kMaxCharacters, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::function<void(PasteUndoTest&)> between;  // after the paste, before the undo
    std::size_t erased;                           // 0: refused
    const char* why;
  } cases[] = {
      {"same window, nothing typed", "hello world", {}, 11, ""},
      {"the paste chord's own key-down comes back", "héllo",
       [](PasteUndoTest& t) { t.keys_.keyDown(Key::kInsert, Modifier::kShift); }, 5, ""},
      {"modifier keys alone type nothing", "ok",
       [](PasteUndoTest& t) {
         t.keys_.flags(Modifier::kShift);
         t.keys_.flags(0);
       },
       2, ""},
      {"the undo hotkey's own key-down", "ok",
       [](PasteUndoTest& t) {
         t.keys_.flags(kCtrlAlt);
         t.keys_.keyDown(kZ, kCtrlAlt);
       },
       2, ""},
      {"at the length limit", longest, {}, PasteUndo::kMaxCharacters, ""},
      {"another window has the focus", "hello",
       [](PasteUndoTest& t) {
         t.focus_.now = WindowIdentity{8, "hb-target"};
       },
       0, "the window that received the dictation no longer has the focus"},
      {"the focus cannot be told", "hello",
       [](PasteUndoTest& t) { t.focus_.now = Error("no window has the keyboard focus"); }, 0,
       "cannot tell which window has the focus: no window has the keyboard focus"},
      {"a key typed", "hello", [](PasteUndoTest& t) { t.keys_.keyDown(kA, 0); }, 0,
       "a key was pressed since the dictation was pasted"},
      {"a key typed into one of our own windows", "hello",
       [](PasteUndoTest& t) {
         t.keys_.emit(MonitorScope::local, KeyEvent{KeyEventKind::keyDown, kA, 0, false});
       },
       0, "a key was pressed"},
      {"the hotkey's key without its modifiers is typing", "hello",
       [](PasteUndoTest& t) { t.keys_.keyDown(kZ, Modifier::kControl); }, 0, "a key was pressed"},
      {"our own key-down seen once only", "hello",
       [](PasteUndoTest& t) {
         t.keys_.keyDown(Key::kInsert, Modifier::kShift);
         t.keys_.keyDown(Key::kInsert, Modifier::kShift);
       },
       0, "a key was pressed"},
      {"our own key-down arriving too late is the user's", "hello",
       [](PasteUndoTest& t) {
         t.loop_.advance(PasteUndo::kOwnStrokeWindow + std::chrono::milliseconds(1));
         t.keys_.keyDown(Key::kInsert, Modifier::kShift);
       },
       0, "a key was pressed"},
      {"one character too long", longest + "y", {}, 0, "longer than 2000 characters"},
      {"characters the targets erase differently", "cafe\xCC\x81", {}, 0, "several code points"},
  };
  // Every case restores the focus and uses its own injector and PasteUndo, so strokes and state
  // from one case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeKeyInjector injector;
    focus_.now = WindowIdentity{7, "hb-target"};
    auto undo = make(&focus_, injector);
    // The second hotkey has no key, so it covers a chord made of modifiers alone.
    undo->setOwnHotkeys({{kCtrlAlt, kZ}, {kCtrlAlt, std::nullopt}});
    paste(*undo, c.text);
    if (c.between) c.between(*this);
    auto erased = undo->undo();
    if (c.erased > 0) {
      ASSERT_TRUE(erased.ok()) << erased.error().message();
      EXPECT_EQ(erased.value(), c.erased);
      EXPECT_EQ(backspacesPosted(injector), c.erased);
      // Each Backspace is posted as a down and an up, so 11 characters give 22 strokes.
      EXPECT_EQ(injector.strokes().size(), 2 * c.erased);  // each one down and up
    } else {
      ASSERT_FALSE(erased.ok());
      EXPECT_THAT(erased.error().message(), HasSubstr(c.why));
      // A refusal must post nothing at all, not even a partial erase.
      EXPECT_TRUE(injector.strokes().empty());
    }
  }
}

TEST_F(PasteUndoTest, EachPasteIsUndoneOnceAndARefusalForgetsIt) {
  auto undo = make(&focus_);
  auto none = undo->undo();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "there is no dictation to undo");

  paste(*undo, "first");
  // The newest paste replaces the older one: "second one" is 10 characters, so 10 Backspaces.
  paste(*undo, "second one");  // only the newest paste counts
  ASSERT_TRUE(undo->undo().ok());
  EXPECT_EQ(backspacesPosted(injector_), 10u);
  // The undo's own BackSpaces come back as key events: they are no typing.
  for (int i = 0; i < 10; ++i) keys_.keyDown(Key::kBackspace, 0);
  auto again = undo->undo();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "there is no dictation to undo");

  // Refused while another window has the focus; back in the first window the
  // caret may have moved with a click, so it is not tried again.
  paste(*undo, "third");
  // The refusal also drops the recorded paste, so returning to the first window finds nothing to
  // undo.
  focus_.now = WindowIdentity{8, ""};
  EXPECT_FALSE(undo->undo().ok());
  focus_.now = WindowIdentity{7, "hb-target"};
  auto later = undo->undo();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "there is no dictation to undo");
  EXPECT_EQ(backspacesPosted(injector_), 10u);
}

TEST_F(PasteUndoTest, RefusedWhereTheFocusOrTheKeyboardCannotBeWatched) {
  // With no focus source, undo is refused even though the paste was recorded.
  auto blind = make(nullptr);
  paste(*blind, "hello");
  auto r = blind->undo();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "this session cannot tell which window has the focus");
  blind.reset();

  // Makes the fake key source deny monitors, so the next PasteUndo cannot watch for typing and
  // must refuse.
  keys_.refuseMonitors(true);
  auto deaf = make(&focus_);
  paste(*deaf, "hello");
  r = deaf->undo();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("cannot watch the keyboard"));

  // Monitors granted later are taken at the next paste, and watch from then on.
  keys_.refuseMonitors(false);
  // The monitors are now granted and taken at this paste, so the following key-down is seen and
  // blocks the undo.
  paste(*deaf, "hello");
  keys_.keyDown(kA, 0);
  r = deaf->undo();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("a key was pressed"));
  EXPECT_TRUE(injector_.strokes().empty());
  deaf.reset();
  // Destroying the PasteUndo removes every monitor it installed.
  EXPECT_EQ(keys_.liveMonitors(), 0u);
}

// backspacesToErase must give one count that every target of its kind agrees on, or refuse.
// Terminal and text-field targets are checked separately, and the second column is the field
// count. Newlines, tabs, a leading combining mark, decomposed accents and invalid UTF-8 are
// refused for both kinds.
TEST(BackspacesToErase, CountsWhereEveryTargetAgreesAndRefusesElsewhere) {
  TableUnicode unicode;
  struct Case {
    const char* text;
    std::optional<std::size_t> terminal, field;  // absent: refused
  } cases[] = {
      {"hello world", 11, 11},
      {"caf\xC3\xA9 na\xC3\xAFve", 10, 10},                   // precomposed letters
      {"\xF0\x9F\x91\x8D ok", 4, 4},                          // one code point emoji
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2, std::nullopt},  // with a skin tone: Qt 2 presses, GTK 1
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2, std::nullopt},  // a flag
      {"cafe\xCC\x81", std::nullopt, std::nullopt},           // a combining accent: bash takes it with its letter
      {"\xCC\x81x", std::nullopt, std::nullopt},              // would join the character before the caret
      {"two\nlines", std::nullopt, std::nullopt},
      {"a\tb", std::nullopt, std::nullopt},
      {"bad \xC3", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    for (bool terminal : {true, false}) {
      auto n = backspacesToErase(c.text, terminal, unicode);
      // Picks the column for this target kind; an absent value means the call must fail.
      const auto& want = terminal ? c.terminal : c.field;
      EXPECT_EQ(n.ok(), want.has_value()) << c.text << (terminal ? " (terminal)" : "");
      if (n.ok() && want) {
        EXPECT_EQ(n.value(), *want) << c.text;
      }
    }
  }
}

// Both known terminal class names and classes whose name calls themselves a terminal are accepted.
// The empty class, the test window's class and editors or other applications are not.
TEST(TerminalClass, KnownTerminalsAndClassesNamingThemselvesOne) {
  for (const char* cls : {"XTerm", "UXTerm", "URxvt", "Gnome-terminal", "org.gnome.Terminal", "konsole", "Alacritty",
                          "kitty", "foot", "St", "org.wezfurlong.wezterm", "Xfce4-terminal"}) {
    EXPECT_TRUE(isTerminalClass(cls)) << cls;
  }
  for (const char* cls : {"", "hb-target", "firefox", "Gedit", "kate", "Mousepad", "stacer"}) {
    EXPECT_FALSE(isTerminalClass(cls)) << cls;
  }
}

}  // namespace
}  // namespace hb::app
