// The host facts read from this machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "sys/system_host_info.h"

namespace hb::sys {
namespace {

TEST(SystemHostInfo, ShortHostnameFallsBackToTheSystemName) {
  std::string os = osHostname();
  EXPECT_FALSE(os.empty());
  // Searching from index 1 checks that no dot follows the first character, matching
  // osHostnameFrom's rule that a leading dot is kept.
  EXPECT_EQ(os.find('.', 1), std::string::npos);
  // Without scutil there is nothing to ask for a short name, so it must equal the system name.
  if (!std::filesystem::exists("/usr/sbin/scutil")) {
    EXPECT_EQ(shortHostname(), os);
  }
}

TEST(SystemHostInfo, LocalIPsSkipLoopback) {
  std::vector<service::Interface> ifs = listInterfaces();
  bool sawLoopback = false;
  for (const auto& ifc : ifs) sawLoopback |= ifc.loopback && !ifc.addresses.empty();
  EXPECT_TRUE(sawLoopback) << "lo should be listed with its addresses";
  for (const std::string& ip : localIPs()) {
    // rfind at position 0 tests for a "127." prefix. A '%' would be an IPv6 zone suffix, which
    // must not appear in an advertised address.
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip, "::1");
    EXPECT_NE(ip, "0.0.0.0");
    EXPECT_EQ(ip.find('%'), std::string::npos) << ip;
  }
}

TEST(SystemHostInfo, CpuLabelIsTheModelName) {
  Result<std::string> info = readFile("/proc/cpuinfo");
  std::string label = cpuLabel();
  if (!info.ok() || info->find("model name") == std::string::npos) {
    EXPECT_EQ(label, "");
    return;
  }
  EXPECT_FALSE(label.empty());
  // The label must appear as a whole value, right after ": " and before a line end, on some
  // cpuinfo line.
  EXPECT_NE(info->find(": " + label + "\n"), std::string::npos) << label;
}

}  // namespace
}  // namespace hb::sys
