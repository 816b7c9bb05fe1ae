// Small text helpers shared by both programs.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace hb {

// printf-style formatting into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrformat(const char* fmt, va_list ap);

// A double-quoted string literal with backslash escapes for quotes,
// backslashes and control characters (the %q verb of our log formats).
std::string quote(std::string_view s);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trimSpace(std::string_view s);
// Trims only the given characters at both ends.
std::string_view trimChars(std::string_view s, std::string_view chars);

// True when `s` holds an ASCII control character (below 0x20, or DEL).
bool hasControlCharacter(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Splits at every occurrence of `sep`, keeping empty pieces.
std::vector<std::string> split(std::string_view s, char sep);
// Splits at runs of ASCII white space, dropping empty pieces.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string toLower(std::string_view s);

// The longest prefix of `s` of at most `maxBytes` bytes that does not end in
// the middle of a UTF-8 sequence (for bytes that are not valid UTF-8 it backs
// off at most three bytes, then cuts there).
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);

}  // namespace hb
