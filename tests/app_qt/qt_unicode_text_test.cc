#include "app/qt/qt_unicode_text.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/core/shell/paste_undo.h"

namespace hb::app {
namespace {

// What one BackSpace after a paste erased, pressed until the text was gone,
// in a Qt 6 QLineEdit, a GTK 3.24 GtkEntry and bash 5.2's read -e in xterm
// (Debian 12, C.UTF-8): the presses each text took. The count the undo
// uses must be one that every target it may meet agrees with, or none.
struct Measured {
  const char* what;
  const char* text;
  int qt, gtk, bash;
  bool fieldCounted, terminalCounted;  // whether the undo erases it at all
};
constexpr Measured kMeasured[] = {
    {"ASCII", "ab", 2, 2, 2, true, true},
    {"precomposed e acute", "\u00e9", 1, 1, 1, true, true},
    {"precomposed Hangul syllable", "\ud55c", 1, 1, 1, true, true},
    {"wide CJK", "\u4e2d", 1, 1, 1, true, true},
    {"thumbs up", "\U0001F44D", 1, 1, 1, true, true},
    {"zero-width space between letters", "x\u200bq", 3, 3, 2, true, false},
    {"thumbs up with skin tone", "\U0001F44D\U0001F3FD", 2, 1, 2, false, true},
    {"flag", "\U0001F1EB\U0001F1F7", 2, 1, 2, false, true},
    {"heart with emoji presentation", "\u2764\ufe0f", 2, 1, 1, false, false},
    {"family joined by ZWJ", "\U0001F468\u200d\U0001F469\u200d\U0001F467", 5, 1, 3, false, false},
    {"e with combining acute", "e\u0301", 2, 1, 1, false, false},
    {"Cyrillic i with combining breve", "\u0438\u0306", 2, 1, 1, false, false},
    {"Greek alpha with combining acute", "\u03b1\u0301", 2, 1, 1, false, false},
    {"a with two combining marks", "a\u0301\u0323", 3, 1, 1, false, false},
    {"Hangul jamo", "\u1100\u1161", 2, 2, 1, false, false},
    {"Devanagari ki", "\u0915\u093f", 2, 2, 2, false, true},
};

TEST(QtUnicodeText, TheUndoCountsOnlyWhatEveryMeasuredTargetErasesAlike) {
  qt::QtUnicodeText unicode;
  for (const Measured& m : kMeasured) {
    SCOPED_TRACE(m.what);
    auto field = backspacesToErase(m.text, false, unicode);
    ASSERT_EQ(field.ok(), m.fieldCounted);
    if (field.ok()) {
      EXPECT_EQ(field.value(), static_cast<std::size_t>(m.qt));
      EXPECT_EQ(field.value(), static_cast<std::size_t>(m.gtk));
    }
    auto terminal = backspacesToErase(m.text, true, unicode);
    ASSERT_EQ(terminal.ok(), m.terminalCounted);
    if (terminal.ok()) {
      EXPECT_EQ(terminal.value(), static_cast<std::size_t>(m.bash));
    }
  }
}

TEST(QtUnicodeText, ClustersAndZeroWidth) {
  qt::QtUnicodeText unicode;
  EXPECT_EQ(unicode.graphemeClusters(""), 0u);
  EXPECT_EQ(unicode.graphemeClusters("caf\u00e9 e\u0301 \U0001F44D\U0001F3FD"), 8u);
  for (char32_t c : {U'\u0301', U'\u200d', U'\ufe0f', U'\u200b', U'\u1161'})
    EXPECT_TRUE(unicode.zeroWidth(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u00ad', U'\u093f', U'\U0001F3FD', U'\u4e2d'})
    EXPECT_FALSE(unicode.zeroWidth(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace hb::app
