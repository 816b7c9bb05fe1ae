#include "app/core/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace hb::app {
namespace {

// Decodes one code point at `s[i]`; returns its length in bytes, or 0 when the
// bytes there are not well-formed UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that ends just before `end`, with its start in `start`.
bool lastCodePoint(std::string_view s, std::size_t end, std::size_t& start, char32_t& cp) {
  std::size_t i = end;
  int back = 0;
  while (i > 0 && back < 4) {
    --i;
    ++back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  std::size_t n = decode(s, i, cp);
  if (n == 0 || i + n != end) return false;
  start = i;
  return true;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view trimWhitespaceAndNewlines(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, b, cp);
    if (n == 0 || !isWhiteSpace(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start;
    char32_t cp;
    if (!lastCodePoint(s, e, start, cp) || !isWhiteSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string_view trimSpacesAndTabs(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool parsesAsURL(std::string_view s) {
  if (s.empty()) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    switch (c) {
      // clang-format off
      case '-': case '.': case '_': case '~':                                   // unreserved
      case ':': case '/': case '?': case '#': case '[': case ']': case '@':     // gen-delims
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':    // sub-delims
      case '+': case ',': case ';': case '=':
        continue;
      // clang-format on
      default: return false;
    }
  }
  return true;
}

std::optional<double> parseFiniteDouble(std::string_view s) {
  // from_chars takes a leading "-" but not "+"; a lone sign or a doubled one
  // must still fail.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace hb::app
