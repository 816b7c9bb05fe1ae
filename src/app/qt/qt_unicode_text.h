// QtUnicodeText: the UnicodeText of the desktop client, from Qt's Unicode
// tables. Grapheme clusters come from QTextBoundaryFinder; zero width
// follows the classes a C library's wcwidth() gives no column (general
// categories Mn, Me and Cf except the soft hyphen, Hangul vowel and final
// jamo), which is what a line editor in a terminal goes by.
//
// Threading: any thread. Ownership: owned by the application's wiring.
#pragma once

#include "app/ports/unicode_text.h"

namespace hb::app::qt {

class QtUnicodeText final : public UnicodeText {
 public:
  std::size_t graphemeClusters(std::string_view utf8) const override;
  bool zeroWidth(char32_t codePoint) const override;
};

}  // namespace hb::app::qt
