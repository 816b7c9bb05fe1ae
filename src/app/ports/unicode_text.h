// UnicodeText: the Unicode properties that the core needs and that take the
// tables of a text library to answer.
//
// graphemeClusters() counts the extended grapheme clusters of UTF-8 text
// (what a reader sees as one character: "e" with a combining accent, an
// emoji with its skin tone, a flag). zeroWidth() is true for a code point
// that a terminal gives no column of its own: nonspacing and enclosing marks,
// format characters such as the zero-width joiner, and Hangul vowel and final
// jamo.
//
// Threading: any thread; the answers depend on nothing but the arguments.
// Ownership: owned by the application's wiring; outlives its users.
#pragma once

#include <cstddef>
#include <string_view>

namespace hb::app {

class UnicodeText {
 public:
  virtual ~UnicodeText() = default;
  virtual std::size_t graphemeClusters(std::string_view utf8) const = 0;
  virtual bool zeroWidth(char32_t codePoint) const = 0;
};

}  // namespace hb::app
