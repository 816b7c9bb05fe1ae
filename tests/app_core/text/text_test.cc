#include "app/core/text/text.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace hb::app {
namespace {

TEST(TextToLowerUnicode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"CTRL+Space", "ctrl+space"},
      // Latin-1: À..Þ, but not the multiplication sign; ß, µ and ÿ have no capital here.
      {"ÀÉÎÕÖØÞ×ßµÿ", "àéîõöøþ×ßµÿ"},
      // Latin Extended-A: the pairs shift at ı/ĸ and ŉ; Ÿ lower-cases outside the block.
      {"ĀĂĮĲĶĹĽŇŊŒŠŶŸŹŽ", "āăįĳķĺľňŋœšŷÿźž"},
      {"ıĸŉſāž", "ıĸŉſāž"},
      {"İ", "i\u0307"},
      // Greek: with accents, the gap at U+03A2, archaic and Coptic-block letters.
      {"ΑΒΓΔΩΆΈΉΊΌΎΏΪΫ", "αβγδωάέήίόύώϊϋ"},
      {"ͰͲͶϏϘϮϴϷϹϺϽϾϿ", "ͱͳͷϗϙϯθϸϲϻͻͼͽ"},
      {"ς\u03A2", "ς\u03A2"},
      // Cyrillic: Ѐ..Џ, А..Я, the historic letters and the supplement.
      {"ЀЁЉЏАЖЯ", "ѐёљџажя"},
      {"ѠҊҾӀӁӍӐӾԀԮ", "ѡҋҿӏӂӎӑӿԁԯ"},
      // Other scripts, small letters and invalid bytes pass through.
      {"日本 ǅ Ա ẞ", "日本 ǅ Ա ẞ"},
      {"abc \xff\xc3 é", "abc \xff\xc3 é"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.out) << quote(c.in);
}

// Text from the server reached the paste with ESC and other controls intact,
// so a hostile server could end a terminal's bracketed paste ("ESC[201~") and
// have the rest run as a command.
TEST(TextDropControlCharacters, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ls\x1b[201~\nrm -rf ~\n", "ls[201~\nrm -rf ~\n"},
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {std::string("nul\0here", 8), "nulhere"},
      {"\x01\x07\x08\x0b\x0c\x0f\x1b\x1f", ""},
      {"del\x7f", "del"},
      {"c1 \xc2\x80\xc2\x85\xc2\x9b\xc2\x9f end", "c1  end"},
      {"\xc2\xa0 Grüße ΣЖ 日本 😀", "\xc2\xa0 Grüße ΣЖ 日本 😀"},
      {"lone \x9b[31m and \xc3", "lone [31m and "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dropControlCharacters(c.in), c.out) << quote(c.in);
}

}  // namespace
}  // namespace hb::app
