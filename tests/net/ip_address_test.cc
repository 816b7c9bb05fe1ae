/*
 * Checks IpAddress parsing, canonical formatting and link-local detection, isOnLink's prefix test,
 * and the prefix that mdnsWarning puts on socket warnings.
 */
#include "net/ip_address.h"

#include <gtest/gtest.h>

#include "net/mdns_socket.h"

namespace hb::net {
namespace {

TEST(IpAddress, ParsesAndFormats) {
  // Each pair is input and expected toString(); upper case and runs of zero groups come back in
  // lower-case compressed form, as "FE80:0:0:0:0:0:0:1" becomes "fe80::1".
  const std::pair<const char*, const char*> good[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"fe80::1c2b:3aff:fe4d:5e6f", "fe80::1c2b:3aff:fe4d:5e6f"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& [in, out] : good) {
    auto ip = IpAddress::parse(in);
    ASSERT_TRUE(ip.has_value()) << in;
    EXPECT_EQ(ip->toString(), out);
  }
  // Rejected: empty, three octets, an octet above 255, a zone suffix, a prefix length, a host name
  // and leading whitespace.
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "fe80::1%eth0", "10.0.0.0/8", "host.local", " 1.2.3.4"}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(IpAddress::parse("169.254.3.4")->isLinkLocal());
  // febf::1 still falls inside fe80::/10, while fec0::1 is just past it.
  EXPECT_TRUE(IpAddress::parse("febf::1")->isLinkLocal());
  EXPECT_FALSE(IpAddress::parse("fec0::1")->isLinkLocal());
}

TEST(IpAddress, OnLinkMeansInsideAnInterfacePrefixOrIpv6LinkLocal) {
  const std::vector<IpPrefix> prefixes = {{*IpAddress::parse("192.168.1.20"), 23},
                                          {*IpAddress::parse("fd00:1:2:3::5"), 64}};
  const std::pair<const char*, bool> cases[] = {
      {"192.168.0.1", true},    {"192.168.1.255", true},  {"192.168.2.1", false}, {"10.0.0.1", false},
      {"fd00:1:2:3::99", true}, {"fd00:1:2:4::1", false}, {"fe80::1234", true},   {"169.254.1.1", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(isOnLink(*IpAddress::parse(ip), prefixes), want) << ip;
}

// Regression: socket warnings went out as "mdns: ..." instead of carrying
// the program's warning prefix like every other warning line.
TEST(MdnsSocket, WarningsCarryTheProgramsWarningPrefix) {
  EXPECT_EQ(mdnsWarning("send on eth0 (IPv4): Network is unreachable"),
            "hushbeacon: warn: mdns: send on eth0 (IPv4): Network is unreachable");
}

}  // namespace
}  // namespace hb::net
