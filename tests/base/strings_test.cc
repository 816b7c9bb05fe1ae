/*
 * Tests the string helpers: quoting with escapes, trimming, splitting, joining, printf-style
 * formatting, and cutting UTF-8 text to a byte limit without splitting a character.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace hb {
namespace {

// Quotes are added around the text. Quote and backslash get a backslash, newline and tab get their
// letter escapes, and other control bytes become \x plus two hex digits.
TEST(Strings, QuoteEscapesLikeGoVerbQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Kitchen", "\"Kitchen\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Strings, TrimSplitFields) {
  EXPECT_EQ(trimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace(" \n "), "");
  // split keeps every empty field, including the one after a trailing comma.
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  // fields splits on runs of whitespace and drops empty pieces.
  EXPECT_EQ(fields("  _hushbeacon   250\n"), (std::vector<std::string>{"_hushbeacon", "250"}));
  EXPECT_EQ(join({"a", "b"}, " "), "a b");
  EXPECT_EQ(strformat("%s:%d", "h", 7), "h:7");
  std::string big(1000, 'x');
  // A 1000-character argument checks that strformat returns the whole output, not a fixed-size
  // piece.
  EXPECT_EQ(strformat("%s!", big.c_str()).size(), 1001u);
}

TEST(Strings, Utf8PrefixNeverSplitsACharacter) {
  const std::string aou = "\xC3\xA4\xC3\xB6\xC3\xBC";  // three 2-byte characters
  const std::string euro = "\xE2\x82\xAC";             // one 3-byte character
  const std::string clef = "\xF0\x9D\x84\x9E";         // one 4-byte character
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {aou, 3, "\xC3\xA4"},
      {aou, 4, "\xC3\xA4\xC3\xB6"},
      {"a" + euro, 2, "a"},
      {"a" + euro, 3, "a"},
      {"a" + clef + "b", 4, "a"},
      {"a" + clef + "b", 5, "a" + clef},
      {std::string(6, '\x80'), 4, std::string(4, '\x80')},  // not UTF-8: cut where asked
  };
  // When the limit lands inside a multibyte character, the cut moves back to that character's
  // start. For example, with limit 3 on three 2-byte characters, the cut is 2 bytes. Bytes that
  // are not valid UTF-8 are cut exactly at the limit.
  for (const auto& c : cases) EXPECT_EQ(utf8Prefix(c.in, c.max), c.want) << quote(c.in) << " " << c.max;
}
}  // namespace
}  // namespace hb
