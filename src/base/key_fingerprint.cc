/*
 * Encodes bytes as padded standard base64 and decodes it strictly, rejecting any text that would
 * not encode back to the same characters. The two fingerprint functions both go through
 * decodeBase64, so any text the decoder refuses counts as no fingerprint: isKeyFingerprint returns
 * false for it and shortFingerprint returns an empty string.
 */
#include "base/key_fingerprint.h"

#include <array>
#include <cstdint>

namespace hb {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one alphabet character to its 6-bit value and returns -1 for anything else, including '=',
// which decodeBase64 handles before calling this.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes, e.g. 32 bytes make 11 groups and 44
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each char goes through uint8_t first, so a negative char cannot sign-extend into the upper
    // bits.
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The 0, 1 or 2 bytes left after whole groups; one byte needs two characters plus "==", two
  // bytes need three characters plus "=".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v =
        (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the final group may hold '=', and only in positions 2 and 3, so a padded group in the
    // middle is refused.
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = valueOf(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    // Canonical only: the bits that padding drops must be zero.
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // E.g. "QQ==" gives v = {16, 16, 0, 0}, n = 0x410000, pad 2, so only the single byte 0x41 is
    // appended.
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

bool isKeyFingerprint(std::string_view pk) {
  const std::optional<std::string> raw = decodeBase64(pk);
  // 32 bytes encode to 44 characters ending in one '='.
  return raw && raw->size() == 32;
}

std::string shortFingerprint(std::string_view pk) {
  const std::optional<std::string> raw = decodeBase64(pk);
  if (!raw || raw->size() != 32) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Hex of the first four bytes with a hyphen before the third, e.g. 4F 2A 91 C0 gives
  // "4F2A-91C0".
  for (int i = 0; i < 4; ++i) {
    if (i == 2) out += '-';
    const auto b = std::uint8_t((*raw)[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace hb
