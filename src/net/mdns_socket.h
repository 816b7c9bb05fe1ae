// Linux sockets for multicast DNS.
//
// One IPv4 and one IPv6 UDP socket, both bound to port 5353 with SO_REUSEADDR
// and SO_REUSEPORT so that another responder on the machine (avahi-daemon)
// keeps working beside us, joined to 224.0.0.251 and ff02::fb on every
// interface that is up, multicast-capable and not a loopback (or on the named
// interfaces only). Implements MdnsPacketSink for the protocol engines.
//
// Threading: as MdnsTransport says; sends are serialised under a lock
// (choosing the IPv4 multicast interface and sending is one step).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/ip_address.h"
#include "net/mdns_transport.h"

namespace hb::net {

struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<IpPrefix> prefixes;
};

// Interfaces that are up, have carrier, are multicast-capable and are not
// loopback, with their addresses; limited to `only` when it is not empty.
std::vector<NetInterface> listMulticastInterfaces(const std::vector<std::string>& only);

// A socket problem as the program logs it: the program's warning prefix,
// "mdns: " and the problem.
std::string mdnsWarning(std::string_view problem);

// True when `source` may receive a unicast reply through an interface with
// these prefixes: it lies in one of them, or it is an IPv6 link-local address.
bool isOnLink(const IpAddress& source, const std::vector<IpPrefix>& prefixes);

class MdnsSocket final : public MdnsTransport {
 public:
  // Opens both sockets and joins the groups. Fails when no group could be
  // joined on any interface.
  static Result<std::unique_ptr<MdnsSocket>> open(const std::vector<std::string>& interfaces, Logger& log);
  // open() as an MdnsTransportFactory.
  static MdnsTransportFactory factory(Logger& log);
  ~MdnsSocket() override;

  std::vector<MdnsLink> links() const override;
  // Datagrams longer than 9000 bytes and those from interfaces we did not
  // join on are dropped.
  void poll(Duration timeout, const std::function<void(const MdnsDatagram&)>& onDatagram) override;
  void wake() override;
  bool rescan() override;

  void sendMulticast(const MdnsLink& link, std::span<const std::uint8_t> packet) override;
  void sendUnicast(const MdnsLink& link, const IpAddress& to, std::uint16_t port,
                   std::span<const std::uint8_t> packet) override;

 private:
  MdnsSocket(Logger& log, std::vector<std::string> only) : log_(log), only_(std::move(only)) {}
  // Joins the group on every listed interface not joined yet; returns the first error.
  std::string join();
  void receiveAll(int fd, IpFamily family, const std::function<void(const MdnsDatagram&)>& onDatagram);
  void warnOnce(const std::string& what);

  Logger& log_;
  const std::vector<std::string> only_;
  int fd4_ = -1, fd6_ = -1, wakeFd_ = -1;
  mutable std::mutex mu_;  // guards links_ and interfaces_ (written by rescan on the loop thread)
  std::vector<MdnsLink> links_;
  std::vector<NetInterface> interfaces_;
  std::mutex sendMu_;
  std::vector<std::string> warned_;
};

}  // namespace hb::net
