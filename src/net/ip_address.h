// IP addresses as plain values (IPv4 or IPv6, network byte order).
//
// Used by the DNS codec (A and AAAA data) and by the multicast DNS code to
// name peers and interface addresses. Parsing accepts the usual text forms
// (dotted quad, RFC 4291 IPv6 with "::" and an embedded dotted quad) and
// rejects zones, prefixes and everything else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hb::net {

enum class IpFamily : std::uint8_t { v4, v6 };

struct IpAddress {
  IpFamily family = IpFamily::v4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static std::optional<IpAddress> parse(std::string_view text);

  std::size_t size() const { return family == IpFamily::v4 ? 4 : 16; }
  // Dotted quad, or the compressed IPv6 form (RFC 5952), without a zone.
  std::string toString() const;
  bool isLinkLocal() const;  // 169.254.0.0/16 or fe80::/10

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address with its prefix length, as an interface carries it.
struct IpPrefix {
  IpAddress address;
  int prefixLength = 0;
  bool contains(const IpAddress& a) const;
};

}  // namespace hb::net
