/*
 * Text helpers over std::string_view. Trimming and utf8Prefix return views into the argument, so
 * those results live only as long as the caller's text. Formatting, quoting, splitting and case
 * folding build new strings.
 */
#include "base/strings.h"

#include <cstdio>

namespace hb {

std::string vstrformat(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf consumes the va_list, so it works on a copy and the original stays usable
  // for the second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // A result under 256 bytes is taken from the stack buffer; otherwise, e.g. n = 300, a
  // 300-character string is formatted again, with size + 1 leaving room for the terminator
  // vsnprintf writes.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string strformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrformat(fmt, ap);
  va_end(ap);
  return s;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Iterating as unsigned char makes bytes 0x80 and above compare above 0x20, so they pass through
  // unchanged; e.g. byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Empty input, or input made only of trimmed characters, yields an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trimSpace(std::string_view s) { return trimChars(s, " \t\r\n\v\f"); }

bool hasControlCharacter(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// substr clamps its length, so a prefix longer than s compares unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// E.g. "a,,b" with ',' gives "a", "", "b"; an empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// E.g. "  a b " gives "a", "b"; empty or all-whitespace input gives no pieces.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(ws, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(ws, b);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; every other byte, including UTF-8, is kept as is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // E.g. "a" followed by E2 82 AC with maxBytes 2: s[2] = 0x82 is a continuation byte, so n drops
  // to 1, s[1] = E2 is not, and the result is "a".
  std::size_t n = maxBytes;
  // s[n] is the first byte left out; while it continues a sequence, that
  // sequence started inside the prefix and must go too.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = maxBytes;  // not UTF-8: cut where asked
  return s.substr(0, n);
}

}  // namespace hb
