// Host facts read from the running system.
#pragma once

#include <string>
#include <vector>

#include "service/host_info.h"
#include "service/ports.h"

namespace hb::sys {

// "/usr/sbin/scutil --get LocalHostName" when it answers, else osHostname().
std::string shortHostname();
// gethostname() cut before its first dot; "whisper" when unreadable or empty.
std::string osHostname();
// "model name" of /proc/cpuinfo; empty when unreadable.
std::string cpuLabel();
// getifaddrs() grouped by interface in the system's order.
std::vector<service::Interface> listInterfaces();
// advertisableIPs(listInterfaces()); empty when the listing fails.
std::vector<std::string> localIPs();

class SystemHostInfo final : public service::HostInfo {
 public:
  std::string shortHostname() override { return sys::shortHostname(); }
  std::string cpuLabel() override { return sys::cpuLabel(); }
  std::vector<std::string> localIPs() override { return sys::localIPs(); }
};

}  // namespace hb::sys
