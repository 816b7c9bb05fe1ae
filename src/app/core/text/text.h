// Unicode-aware text helpers for the client's logic. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hb::app {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUTF8(std::string_view s);

// Number of Unicode code points in valid UTF-8 (invalid bytes count one each).
std::size_t codePointCount(std::string_view s);

// The code points of `s`; absent when it is not well-formed UTF-8.
std::optional<std::u32string> decodeUTF8(std::string_view s);

// Trims Unicode white space and line breaks (the White_Space property) at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view s);

// Trims only spaces and tabs at both ends.
std::string_view trimSpacesAndTabs(std::string_view s);

// Lower-cases the capitals of ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic by their Unicode lower-case mappings (no locale: "I" is "i", and
// U+0130 becomes "i" with a combining dot above, as Unicode's full mapping
// has it). Everything else, invalid bytes included, is copied unchanged.
std::string toLowerUnicode(std::string_view s);

// Drops the characters that act instead of being typed when pasted into a
// terminal or an editor: C0 controls except tab, line feed and carriage
// return, DEL, and C1 controls (U+0080 to U+009F). Bytes that are not
// well-formed UTF-8 are dropped too, since a terminal may read a lone byte in
// 0x80 to 0x9F as a C1 control.
std::string dropControlCharacters(std::string_view s);

// True when `s` is made only of characters a URL may hold (RFC 3986 reserved
// and unreserved characters, with every "%" starting a two-digit hex escape)
// and is not empty. Relative references pass; what can be fetched is decided
// by the HTTP client.
bool parsesAsURL(std::string_view s);

// The whole of `s` read as one decimal floating-point number (optional sign,
// digits with an optional fraction, optional exponent); absent for anything
// else, including leading or trailing white space. Infinities and NaN are
// absent too: they are no speed or measurement anyone can act on, and a NaN
// would make every comparison with it false.
std::optional<double> parseFiniteDouble(std::string_view s);

}  // namespace hb::app
