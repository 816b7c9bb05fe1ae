/*
 * Gathers host facts from the operating system: the host name from gethostname, a short name from
 * scutil's output together with that host name, a CPU label from /proc/cpuinfo, and the interface
 * list from getifaddrs, which localIPs narrows to advertisable addresses. The service helpers turn
 * these raw results into the returned text.
 */
#include "sys/system_host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/atomic_file.h"
#include "sys/process_runner.h"

namespace hb::sys {

std::string osHostname() {
  // The extra zeroed byte, with sizeof buf - 1 passed as the length, keeps buf NUL-terminated even
  // when the name is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return service::osHostnameFrom(Error("gethostname failed"));
  return service::osHostnameFrom(std::string(buf));
}

std::string shortHostname() {
  return service::shortHostnameFrom(commandOutput("/usr/sbin/scutil", {"--get", "LocalHostName"}), osHostname());
}

std::string cpuLabel() {
  // Reading is capped at 4 MiB; an unreadable file gives an empty label.
  Result<std::string> info = readFile("/proc/cpuinfo", 4u << 20);
  if (!info.ok()) return "";
  return service::cpuLabelFromCpuinfo(*info);
}

std::vector<service::Interface> listInterfaces() {
  std::vector<service::Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ia = list; ia != nullptr; ia = ia->ifa_next) {
    service::Interface* ifc = nullptr;
    // getifaddrs yields one entry per address, so entries sharing a name are merged into one
    // Interface by this linear search.
    for (auto& known : out) {
      if (known.name == ia->ifa_name) ifc = &known;
    }
    if (ifc == nullptr) {
      // Flags are taken from the first entry seen for a name.
      const unsigned flags = ia->ifa_flags;
      out.push_back({ia->ifa_name,
                     (flags & IFF_UP) != 0,
                     (flags & IFF_LOOPBACK) != 0,
                     (flags & IFF_RUNNING) != 0,
                     (flags & IFF_MULTICAST) != 0,
                     {}});
      ifc = &out.back();
    }
    // An entry with no address still creates its interface, with an empty address list.
    if (ia->ifa_addr == nullptr) continue;
    service::IfAddress a;
    char text[INET6_ADDRSTRLEN] = {};
    if (ia->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ia->ifa_addr);
      a.kind = service::IfAddress::Kind::kIPv4;
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (ia->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ia->ifa_addr);
      a.kind = service::IfAddress::Kind::kIPv6;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);  // never carries a zone
    } else {
      continue;  // link-layer and other kinds
    }
    a.text = text;
    ifc->addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> localIPs() { return service::advertisableIPs(listInterfaces()); }

}  // namespace hb::sys
