/*
 * Tests the pure host-fact helpers: shortening a hostname with fallbacks, picking a CPU label out
 * of cpuinfo text, and filtering interface addresses down to the ones offered to peers. Each
 * helper takes input that has already been read (a Result, a text or a vector of Interface), so
 * every case runs without touching the machine. v4 and v6 build the IfAddress values that the
 * address tests feed in.
 */
#include "service/host_info.h"

#include <gtest/gtest.h>

namespace hb::service {
namespace {

TEST(Hostnames, OsHostnameAndShortHostnameFallbacks) {
  // Each row pairs a raw hostname result with the expected name. Everything from the first dot on
  // is cut, but a name that starts with a dot is kept whole. An empty name or an error yields
  // "whisper".
  const std::pair<Result<std::string>, std::string> rows[] = {
      {std::string("studio.example.com"), "studio"}, {std::string("studio"), "studio"},
      {std::string(".hidden.name"), ".hidden.name"}, {std::string(""), "whisper"},
      {Error("gethostname failed"), "whisper"},
  };
  for (const auto& [raw, want] : rows) EXPECT_EQ(osHostnameFrom(raw), want);

  // A trailing newline is trimmed. Text that is empty after trimming, or an error such as a failed
  // exec of scutil, gives the caller's fallback instead.
  EXPECT_EQ(shortHostnameFrom(std::string("Studio-Mac\n"), "fallback"), "Studio-Mac");
  EXPECT_EQ(shortHostnameFrom(std::string(" \n"), "fallback"), "fallback");
  EXPECT_EQ(shortHostnameFrom(Error("fork/exec /usr/sbin/scutil: No such file or directory"), "fallback"), "fallback");
}

TEST(CpuLabel, ModelNameOfCpuinfo) {
  // Only the first "model name" line counts, so the later "other" is ignored. Text with no such
  // line, or no text at all, gives an empty label.
  EXPECT_EQ(cpuLabelFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
                                "model name\t: Intel(R) Xeon(R) Platinum 8259CL CPU @ 2.50GHz\n"
                                "processor\t: 1\nmodel name\t: other\n"),
            "Intel(R) Xeon(R) Platinum 8259CL CPU @ 2.50GHz");
  EXPECT_EQ(cpuLabelFromCpuinfo("processor\t: 0\nBogoMIPS\t: 48.00\n"), "");
  EXPECT_EQ(cpuLabelFromCpuinfo(""), "");
}

// The printed text is set separately from the bytes, so each case states the exact string it
// expects advertisableIPs to return.
IfAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::string text) {
  IfAddress x;
  x.kind = IfAddress::Kind::kIPv4;
  x.bytes = {a, b, c, d};
  x.text = std::move(text);
  return x;
}

IfAddress v6(std::array<std::uint8_t, 16> bytes, std::string text) {
  IfAddress x;
  x.kind = IfAddress::Kind::kIPv6;
  x.bytes = bytes;
  x.text = std::move(text);
  return x;
}

TEST(LocalIPs, UsableNonLoopbackInterfacesWithoutUnspecifiedOrLoopbackAddresses) {
  // A default IfAddress (like `other` below) has neither kind set and must be skipped.
  IfAddress linkLocal6 =
      v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2b, 0x3a, 0xff, 0xfe, 0x4d, 0x5e, 0x6f}, "fe80::1c2b:3aff:fe4d:5e6f");
  IfAddress loop6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1");
  IfAddress any6 = v6({}, "::");
  IfAddress mappedLoop = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, "::ffff:127.0.0.1");
  IfAddress other;  // a link-layer entry
  // Of the four flags after the name, the second is set only on lo. The next test shows that the
  // third is carrier and the fourth is multicast. eth1 is dropped because its first flag is false.
  std::vector<Interface> ifs = {
      {"lo", true, true, true, true, {v4(127, 0, 0, 1, "127.0.0.1"), loop6}},
      {"eth0", true, false, true, true, {other, v4(192, 168, 1, 20, "192.168.1.20"), linkLocal6}},
      {"eth1", false, false, true, true, {v4(10, 0, 0, 5, "10.0.0.5")}},
      {"wlan0",
       true,
       false,
       true,
       true,
       {v4(0, 0, 0, 0, "0.0.0.0"), v4(127, 1, 2, 3, "127.1.2.3"), any6, loop6, mappedLoop,
        v4(169, 254, 7, 7, "169.254.7.7"), v4(192, 168, 1, 20, "192.168.1.20")}},
  };
  EXPECT_EQ(advertisableIPs(ifs),
            (std::vector<std::string>{"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f", "169.254.7.7", "192.168.1.20"}));
  EXPECT_TRUE(advertisableIPs({ifs[0], ifs[2]}).empty());
}

// Regression: peers resolved the host to addresses of an unplugged cable and
// of a point-to-point tunnel, which they cannot reach.
TEST(LocalIPs, InterfacesWithoutCarrierOrMulticastAreLeftOut) {
  std::vector<Interface> ifs = {
      {"eth0", true, false, true, true, {v4(192, 168, 1, 20, "192.168.1.20")}},
      {"eth1", true, false, false, true, {v4(10, 0, 0, 5, "10.0.0.5")}},  // no carrier
      {"tun0", true, false, true, false, {v4(10, 8, 0, 2, "10.8.0.2")}},  // no multicast
  };
  // Only eth0 has both carrier and multicast set, so only its address survives.
  EXPECT_EQ(advertisableIPs(ifs), (std::vector<std::string>{"192.168.1.20"}));
}

}  // namespace
}  // namespace hb::service
