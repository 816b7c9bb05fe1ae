/*
 * Converts IP addresses between text and bytes through inet_pton and inet_ntop, and tests them
 * against the link-local ranges and interface prefixes. Every address holds 16 bytes, of which
 * IPv4 uses the first 4.
 */
#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace hb::net {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.family = IpFamily::v4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Text longer than 64 characters is refused before it is copied, and a colon anywhere selects
  // IPv6 parsing.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (s.find(':') == std::string::npos) {
    ip.family = IpFamily::v4;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  ip.family = IpFamily::v6;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family == IpFamily::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) {
    // A failed conversion yields an empty string.
    return {};
  }
  return buf;
}

bool IpAddress::isLinkLocal() const {
  if (family == IpFamily::v4) return bytes[0] == 169 && bytes[1] == 254;
  // For fe80::/10 the first byte must be 0xfe and the top two bits of the second byte must be 10,
  // so fe80 through febf match.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpPrefix::contains(const IpAddress& a) const {
  if (a.family != address.family) return false;
  int bits = prefixLength;
  const int maxBits = static_cast<int>(a.size()) * 8;
  if (bits < 0 || bits > maxBits) return false;
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a.bytes[i] != address.bytes[i]) return false;
  }
  if (bits > 0) {
    // Example: a prefix length of 20 compares two whole bytes, leaves 4 bits, and masks the third
    // byte with 0xf0.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace hb::net
