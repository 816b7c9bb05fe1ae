#include "net/mdns_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace hb::net {
namespace {

int prefixLengthOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Reads errno, so it must run right after the failing call.
std::string errnoText(const char* what) { return strformat("%s: %s", what, std::strerror(errno)); }

bool setInt(int fd, int level, int opt, int value) { return setsockopt(fd, level, opt, &value, sizeof value) == 0; }

// Only socket and bind failures return -1; failed options are ignored. SO_REUSEPORT lets other
// responders bind 5353 too, IPV6_V6ONLY keeps IPv4 traffic off the IPv6 socket, and the PKTINFO
// options supply the arrival interface that receiveAll needs. IP_MULTICAST_ALL 0 limits the IPv4
// socket to groups it joined itself.
int openSocket(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (family == AF_INET) {
    setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
    setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    setInt(fd, IPPROTO_IP, IP_TTL, 255);
    setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  } else {
    setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    setInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
    setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMdnsPort);
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

// getifaddrs yields one entry per address, so entries with the same name merge into one
// NetInterface that collects their prefixes. An interface enters the list on its first qualifying
// entry even without an IP address, for example a link-layer entry; an entry whose index cannot be
// resolved is skipped. A non-empty only lists the names to keep; an empty one keeps all.
std::vector<NetInterface> listMulticastInterfaces(const std::vector<std::string>& only) {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    const std::string name = ifa->ifa_name;
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == name; });
    if (it == out.end()) {
      NetInterface ni;
      ni.name = name;
      ni.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
      if (ni.index == 0) continue;
      out.push_back(std::move(ni));
      it = out.end() - 1;
    }
    if (ifa->ifa_addr == nullptr) continue;
    IpPrefix p;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      p.address.family = IpFamily::v4;
      std::memcpy(p.address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      p.address.family = IpFamily::v6;
      std::memcpy(p.address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    p.prefixLength = prefixLengthOf(ifa->ifa_netmask);
    it->prefixes.push_back(p);
  }
  freeifaddrs(list);
  return out;
}

std::string mdnsWarning(std::string_view problem) { return "hushbeacon: warn: mdns: " + std::string(problem); }

bool isOnLink(const IpAddress& source, const std::vector<IpPrefix>& prefixes) {
  // IPv6 link-local sources count as on-link without any prefix; otherwise the source must lie in
  // one of the interface's prefixes.
  if (source.family == IpFamily::v6 && source.isLinkLocal()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const IpPrefix& p) { return p.contains(source); });
}

// Interfaces are listed before taking mu_, so receiving is not held up by getifaddrs. A family is
// joined only on interfaces holding an address of it; a link already in links_ skips the join, and
// EADDRINUSE counts as joined. links_ is replaced whole, so interfaces that vanished drop out.
// Returns the first failure text, empty when every join worked.
std::string MdnsSocket::join() {
  auto found = listMulticastInterfaces(only_);
  std::vector<MdnsLink> links;
  std::string firstError;
  std::lock_guard lock(mu_);
  for (const auto& ni : found) {
    std::vector<IpAddress> own;
    // own holds addresses of both families, so an interface's IPv4 and IPv6 links carry the same
    // list.
    for (const auto& p : ni.prefixes) own.push_back(p.address);
    const bool has4 = std::any_of(ni.prefixes.begin(), ni.prefixes.end(),
                                  [](const IpPrefix& p) { return p.address.family == IpFamily::v4; });
    const bool has6 = std::any_of(ni.prefixes.begin(), ni.prefixes.end(),
                                  [](const IpPrefix& p) { return p.address.family == IpFamily::v6; });
    auto joined = [&](IpFamily f) {
      return std::any_of(links_.begin(), links_.end(),
                         [&](const MdnsLink& l) { return l.ifIndex == ni.index && l.family == f; });
    };
    if (fd4_ >= 0 && has4) {
      ip_mreqn mr{};
      inet_pton(AF_INET, "224.0.0.251", &mr.imr_multiaddr);
      mr.imr_ifindex = ni.index;
      if (joined(IpFamily::v4) || setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0 ||
          errno == EADDRINUSE) {
        links.push_back(MdnsLink{ni.index, IpFamily::v4, ni.name, own});
      } else if (firstError.empty()) {
        firstError = errnoText(("join 224.0.0.251 on " + ni.name).c_str());
      }
    }
    if (fd6_ >= 0 && has6) {
      ipv6_mreq mr{};
      inet_pton(AF_INET6, "ff02::fb", &mr.ipv6mr_multiaddr);
      mr.ipv6mr_interface = static_cast<unsigned>(ni.index);
      if (joined(IpFamily::v6) || setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mr, sizeof mr) == 0 ||
          errno == EADDRINUSE) {
        links.push_back(MdnsLink{ni.index, IpFamily::v6, ni.name, own});
      } else if (firstError.empty()) {
        firstError = errnoText(("join ff02::fb on " + ni.name).c_str());
      }
    }
  }
  links_ = std::move(links);
  interfaces_ = std::move(found);
  return firstError;
}

// The eventfd comes first. Either socket may fail as long as one binds, and the call fails if no
// interface was joined, quoting the first join error when there is one.
Result<std::unique_ptr<MdnsSocket>> MdnsSocket::open(const std::vector<std::string>& interfaces, Logger& log) {
  std::unique_ptr<MdnsSocket> s(new MdnsSocket(log, interfaces));
  s->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd_ < 0) return Error(errnoText("eventfd"));
  s->fd4_ = openSocket(AF_INET);
  s->fd6_ = openSocket(AF_INET6);
  if (s->fd4_ < 0 && s->fd6_ < 0) return Error(errnoText("bind port 5353"));
  const std::string firstError = s->join();
  if (s->links_.empty()) {
    if (!firstError.empty()) return Error("no interface to join the multicast group on: " + firstError);
    return Error("no interface to join the multicast group on");
  }
  return s;
}

// The factory keeps a reference to log, which must outlive every transport it opens.
MdnsTransportFactory MdnsSocket::factory(Logger& log) {
  return [&log](const std::vector<std::string>& interfaces) -> Result<std::unique_ptr<MdnsTransport>> {
    auto s = open(interfaces, log);
    if (!s.ok()) return s.error();
    return std::unique_ptr<MdnsTransport>(std::move(s.value()));
  };
}

std::vector<MdnsLink> MdnsSocket::links() const {
  std::lock_guard lock(mu_);
  return links_;
}

// Compares element by element, in order and with addresses, so a reordered list also counts as a
// change.
bool MdnsSocket::rescan() {
  const auto before = links();
  join();
  const auto after = links();
  // A link whose addresses changed (a new DHCP lease) counts as a change too.
  auto same = [](const MdnsLink& a, const MdnsLink& b) { return a == b && a.addresses == b.addresses; };
  return !std::equal(before.begin(), before.end(), after.begin(), after.end(), same);
}

MdnsSocket::~MdnsSocket() {
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Incrementing the eventfd counter makes it readable, which ends a poll in progress or the next
// one; the write result is ignored.
void MdnsSocket::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

void MdnsSocket::poll(Duration timeout, const std::function<void(const MdnsDatagram&)>& onDatagram) {
  pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
  // A negative timeout becomes 0, rounding up keeps a sub-millisecond wait from becoming a
  // zero-length poll, and 60 s is the cap. Example: 2.3 ms polls for 3 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Duration::zero())).count();
  // poll ignores negative descriptors, so a family whose socket failed is skipped.
  const int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(ms, 60'000)));
  if (n <= 0) return;
  // Reading resets the eventfd counter, so the next poll blocks again.
  if (fds[0].revents & POLLIN) {
    std::uint64_t v;
    [[maybe_unused]] auto r = read(wakeFd_, &v, sizeof v);
  }
  if (fd4_ >= 0 && (fds[1].revents & POLLIN)) receiveAll(fd4_, IpFamily::v4, onDatagram);
  if (fd6_ >= 0 && (fds[2].revents & POLLIN)) receiveAll(fd6_, IpFamily::v6, onDatagram);
}

// Datagrams cut by the buffer are dropped, as are ones without a pktinfo index or arriving on an
// interface not in links_. The lock covers only the link lookup and the on-link check, not the
// callback. d.data points into buf and is valid only during onDatagram.
void MdnsSocket::receiveAll(int fd, IpFamily family, const std::function<void(const MdnsDatagram&)>& onDatagram) {
  std::uint8_t buf[kMdnsMaxPacket];
  // Bounded per wake-up so that a flood on one family cannot starve the other or the timers.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return;  // EAGAIN: drained
    if (msg.msg_flags & MSG_TRUNC) continue;
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        ifindex = pi.ipi_ifindex;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        ifindex = static_cast<int>(pi.ipi6_ifindex);
      }
    }
    MdnsDatagram d;
    std::unique_lock lock(mu_);
    auto link = std::find_if(links_.begin(), links_.end(),
                             [&](const MdnsLink& l) { return l.ifIndex == ifindex && l.family == family; });
    if (link == links_.end()) continue;
    d.link = *link;
    if (family == IpFamily::v4) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
      d.source.family = IpFamily::v4;
      std::memcpy(d.source.bytes.data(), &a->sin_addr, 4);
      d.sourcePort = ntohs(a->sin_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
      d.source.family = IpFamily::v6;
      std::memcpy(d.source.bytes.data(), &a->sin6_addr, 16);
      d.sourcePort = ntohs(a->sin6_port);
    }
    // Uses the prefixes gathered by the latest join.
    for (const auto& ni : interfaces_) {
      if (ni.index == ifindex) d.sourceOnLink = isOnLink(d.source, ni.prefixes);
    }
    lock.unlock();
    d.data = std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n));
    onDatagram(d);
  }
}

// Remembers every text, so each distinct failure is logged once; called only under sendMu_.
void MdnsSocket::warnOnce(const std::string& what) {
  if (std::find(warned_.begin(), warned_.end(), what) != warned_.end()) return;
  warned_.push_back(what);
  log_.line(mdnsWarning(what));
}

void MdnsSocket::sendMulticast(const MdnsLink& link, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(sendMu_);
  if (link.family == IpFamily::v4) {
    if (fd4_ < 0) return;
    ip_mreqn mr{};
    mr.imr_ifindex = link.ifIndex;
    // The outgoing interface is set for each send, and sendMu_ keeps it paired with the sendto
    // that follows.
    setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    if (sendto(fd4_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      warnOnce(errnoText(("send on " + link.name + " (IPv4)").c_str()));
    }
  } else {
    if (fd6_ < 0) return;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    // IPv6 picks the interface through the scope id instead.
    to.sin6_scope_id = static_cast<std::uint32_t>(link.ifIndex);
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    if (sendto(fd6_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      warnOnce(errnoText(("send on " + link.name + " (IPv6)").c_str()));
    }
  }
}

// Uses the socket of the destination's family; only link-local IPv6 destinations get the link's
// scope id, and the rest are routed by the system.
void MdnsSocket::sendUnicast(const MdnsLink& link, const IpAddress& dest, std::uint16_t port,
                             std::span<const std::uint8_t> packet) {
  std::lock_guard lock(sendMu_);
  if (dest.family == IpFamily::v4) {
    if (fd4_ < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, dest.bytes.data(), 4);
    if (sendto(fd4_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      warnOnce(errnoText(("unicast send on " + link.name).c_str()));
    }
  } else {
    if (fd6_ < 0) return;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    std::memcpy(&to.sin6_addr, dest.bytes.data(), 16);
    if (dest.isLinkLocal()) to.sin6_scope_id = static_cast<std::uint32_t>(link.ifIndex);
    if (sendto(fd6_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      warnOnce(errnoText(("unicast send on " + link.name).c_str()));
    }
  }
}

}  // namespace hb::net
