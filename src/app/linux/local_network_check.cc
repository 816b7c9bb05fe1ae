#include "app/linux/local_network_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "net/dns_message.h"
#include "net/mdns_socket.h"
#include "net/mdns_transport.h"

namespace hb::app {
namespace {

constexpr const char* kGroup = "224.0.0.251";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool setInt(int fd, int level, int opt, int value) { return setsockopt(fd, level, opt, &value, sizeof value) == 0; }

std::vector<std::uint8_t> query() {
  net::DnsMessage m;
  net::DnsQuestion q;
  q.name = net::DnsName::parse("_whisper._tcp.local.").value();
  q.type = net::dns::kTypePtr;
  m.questions.push_back(std::move(q));
  return net::encodeDnsMessage(m);
}

}  // namespace

CheckResult checkLocalNetwork(const std::vector<std::string>& interfaces) {
  std::vector<net::NetInterface> usable;
  for (auto& ni : net::listMulticastInterfaces(interfaces)) {
    const bool has4 = std::any_of(ni.prefixes.begin(), ni.prefixes.end(),
                                  [](const net::IpPrefix& p) { return p.address.family == net::IpFamily::v4; });
    if (has4) usable.push_back(std::move(ni));
  }
  if (usable.empty()) {
    // Offline: a missing network is no refusal, and nothing the user could grant.
    return {false, "no network interface is up with multicast and an IPv4 address", /*offline=*/true};
  }
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {false, errnoText("mdns socket")};
  setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  setInt(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
  setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 255);
  setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 0);
  // A send that the queue cannot take at once is a failure, not a wait.
  timeval limit{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(net::kMdnsPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return {false, errnoText("cannot bind port 5353/udp")};
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(net::kMdnsPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  const std::vector<std::uint8_t> packet = query();
  std::string firstError;
  for (const auto& ni : usable) {
    ip_mreqn mr{};
    mr.imr_multiaddr = group.sin_addr;
    mr.imr_ifindex = ni.index;
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0 && errno != EADDRINUSE) {
      if (firstError.empty()) firstError = errnoText(std::string("join ") + kGroup + " on " + ni.name);
      continue;
    }
    ip_mreqn out{};
    out.imr_ifindex = ni.index;
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
      if (firstError.empty()) firstError = errnoText("choose " + ni.name + " for multicast");
      continue;
    }
    const ssize_t sent =
        sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    if (sent == static_cast<ssize_t>(packet.size())) {
      return {true, strformat("joined %s and sent a query for _whisper._tcp.local on %s", kGroup, ni.name.c_str())};
    }
    if (firstError.empty()) {
      firstError = errnoText("send a query to " + std::string(kGroup) + ":5353 on " + ni.name);
      if (errno == EPERM) firstError += " (a firewall drops 5353/udp?)";
    }
  }
  return {false, firstError};
}

}  // namespace hb::app
