// Linux sockets for multicast DNS.
//
// One IPv4 and one IPv6 UDP socket, both bound to port 5353 with SO_REUSEADDR
// and SO_REUSEPORT so that another responder on the machine (avahi-daemon)
// keeps working beside us, joined to 224.0.0.251 and ff02::fb on every
// interface that is up, multicast-capable and not a loopback (or on the named
// interfaces only). Implements MdnsPacketSink for the protocol engines.
//
// Threading: poll() is called by one thread (the owner's loop); the send
// functions may be called from any thread (each send is one system call on a
// socket whose options are only changed under a lock); wake() is safe from
// any thread and makes a pending poll() return.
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

// Interfaces that are up, multicast-capable and not loopback, with their
// addresses; limited to `only` when it is not empty.
std::vector<NetInterface> listMulticastInterfaces(const std::vector<std::string>& only);

// True when `source` may receive a unicast reply through an interface with
// these prefixes: it lies in one of them, or it is an IPv6 link-local address.
bool isOnLink(const IpAddress& source, const std::vector<IpPrefix>& prefixes);

class MdnsSocket final : public MdnsPacketSink {
 public:
  // Opens both sockets and joins the groups. Fails when no group could be
  // joined on any interface.
  static Result<std::unique_ptr<MdnsSocket>> open(const std::vector<std::string>& interfaces, Logger& log);
  ~MdnsSocket() override;

  const std::vector<MdnsLink>& links() const { return links_; }

  // Waits up to `timeout` for datagrams (or wake()), then hands each one
  // received to `onDatagram`. Datagrams longer than 9000 bytes and those from
  // interfaces we did not join on are dropped.
  void poll(Duration timeout, const std::function<void(const MdnsDatagram&)>& onDatagram);
  void wake();

  void sendMulticast(const MdnsLink& link, std::span<const std::uint8_t> packet) override;
  void sendUnicast(const MdnsLink& link, const IpAddress& to, std::uint16_t port,
                   std::span<const std::uint8_t> packet) override;

 private:
  MdnsSocket(Logger& log) : log_(log) {}
  void receiveAll(int fd, IpFamily family, const std::function<void(const MdnsDatagram&)>& onDatagram);
  void warnOnce(const std::string& what);

  Logger& log_;
  int fd4_ = -1, fd6_ = -1, wakeFd_ = -1;
  std::vector<MdnsLink> links_;
  std::vector<NetInterface> interfaces_;
  std::mutex sendMu_;
  std::vector<std::string> warned_;
};

}  // namespace hb::net
