// The packet layer under the multicast DNS responder and querier.
//
// The protocol engines (MdnsResponderEngine, MdnsQuerierEngine) never touch a
// socket: they receive datagrams as MdnsDatagram values and send through an
// MdnsPacketSink. The Linux socket layer (mdns_socket.h) implements the sink;
// unit tests pass a recording sink and feed datagrams by hand, so they never
// put a packet on a real network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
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
  // Every address the interface holds, both families. A responder tells a
  // link only about these: an address of another interface (a container
  // bridge, a VPN tunnel) is one the peers on this link usually cannot reach.
  std::vector<IpAddress> addresses;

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

// The packet layer as the threaded wrappers (the responder's handles and
// MdnsBrowser) drive it: the links joined, a blocking receive, a wake-up and
// a rescan. The real one is MdnsSocket; unit tests substitute a fake.
// Threading: poll() and rescan() are called by the owner's loop thread only;
// the send functions and wake() may be called from any thread.
class MdnsTransport : public MdnsPacketSink {
 public:
  // The links joined now; changes only inside rescan().
  virtual std::vector<MdnsLink> links() const = 0;
  // Waits up to `timeout` for datagrams or wake(), then hands each datagram
  // received to `onDatagram` (on the calling thread).
  virtual void poll(Duration timeout, const std::function<void(const MdnsDatagram&)>& onDatagram) = 0;
  // Makes a pending or the next poll() return at once.
  virtual void wake() = 0;
  // Joins the group on interfaces that appeared since the last scan and
  // forgets those that went away; returns true when links() changed.
  virtual bool rescan() = 0;
};

// Opens a transport on the named interfaces (empty: every usable one).
using MdnsTransportFactory =
    std::function<Result<std::unique_ptr<MdnsTransport>>(const std::vector<std::string>& interfaces)>;

}  // namespace hb::net
