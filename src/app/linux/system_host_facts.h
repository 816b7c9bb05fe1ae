// HostFacts of the running Linux system.
//
// The local host name is asked of "/usr/sbin/scutil --get LocalHostName"
// first, as on the machines where that tool exists; where it cannot run (any
// Linux system), the system host name cut before its first dot stands in,
// which is the name our own server daemon advertises here. The brand string
// is the first "model name" of /proc/cpuinfo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ports/host_facts.h"

namespace hb::app {

class SystemHostFacts final : public HostFacts {
 public:
  std::optional<std::string> localHostName() override;
  std::string cpuBrandString() override;

  // The rules, apart from the system calls: trimmed tool output when there is
  // any; else the system name cut before its first dot (unless the dot comes
  // first); else absent.
  static std::optional<std::string> hostNameFrom(const std::optional<std::string>& toolOutput,
                                                 const std::optional<std::string>& systemName);
  // The value of the first "model name" line, trimmed; empty without one.
  static std::string brandFromCpuinfo(std::string_view cpuinfo);
};

}  // namespace hb::app
