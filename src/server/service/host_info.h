// The platform-free halves of the host facts: what the system adapters read
// is turned into the advertised values here, so the rules are testable.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hb::service {

// The system host name cut before its first dot (unless the dot comes first);
// "whisper" when it could not be read or is empty.
std::string osHostnameFrom(const Result<std::string>& systemName);

// The trimmed output of the local-host-name query when it succeeded and is
// not empty, else `fallback`.
std::string shortHostnameFrom(const Result<std::string>& queryOutput, const std::string& fallback);

// The value of the first "model name" line of /proc/cpuinfo text, trimmed;
// empty when there is none.
std::string cpuLabelFromCpuinfo(std::string_view cpuinfo);

// One address of an interface as the system listed it.
struct IfAddress {
  enum class Kind { kOther, kIPv4, kIPv6 };
  Kind kind = Kind::kOther;
  std::array<std::uint8_t, 16> bytes{};  // 4 used for IPv4
  std::string text;                      // dotted quad / compressed IPv6, no zone
};

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool running = false;    // has carrier
  bool multicast = false;  // can carry multicast DNS at all
  std::vector<IfAddress> addresses;
};

// The advertised address list: every IP of every interface that is up, has
// carrier, is multicast-capable and is not a loopback interface, in order,
// without unspecified and loopback addresses. An address of a cable that is
// unplugged, or of a point-to-point tunnel that never sees our multicast, is
// one a peer cannot reach us on. Link-local addresses stay; duplicates stay.
std::vector<std::string> advertisableIPs(const std::vector<Interface>& interfaces);

}  // namespace hb::service
