// The packet layer under the multicast DNS responder and querier.
//
// The protocol engines (MdnsResponderEngine, MdnsQuerierEngine) never touch a
// socket: they receive datagrams as MdnsDatagram values and send through an
// MdnsPacketSink. The Linux socket layer (mdns_socket.h) implements the sink;
// unit tests pass a recording sink and feed datagrams by hand, so they never
// put a packet on a real network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/ip_address.h"

namespace hb::net {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kMdnsMaxPacket = 9000;

// One interface and address family on which the multicast group was joined.
// Announcements go to every link; answers go back on the link a query came in on.
struct MdnsLink {
  int ifIndex = 0;
  IpFamily family = IpFamily::v4;
  std::string name;  // interface name, for logs

  friend bool operator==(const MdnsLink& a, const MdnsLink& b) {
    return a.ifIndex == b.ifIndex && a.family == b.family;
  }
};

struct MdnsDatagram {
  MdnsLink link;
  IpAddress source;
  std::uint16_t sourcePort = 0;
  // The source lies in a subnet of the receiving interface (or is IPv6
  // link-local). Unicast replies go only to such sources.
  bool sourceOnLink = false;
  std::span<const std::uint8_t> data;
};

class MdnsPacketSink {
 public:
  virtual ~MdnsPacketSink() = default;
  // Sends to 224.0.0.251:5353 or [ff02::fb]:5353 on the link.
  virtual void sendMulticast(const MdnsLink& link, std::span<const std::uint8_t> packet) = 0;
  // Sends to one address from port 5353 out of the link's interface.
  virtual void sendUnicast(const MdnsLink& link, const IpAddress& to, std::uint16_t port,
                           std::span<const std::uint8_t> packet) = 0;
};

}  // namespace hb::net
