// Test helpers for the multicast DNS engines: a sink that records every
// packet sent (parsed), builders for incoming datagrams, and a driver for an
// engine's deadlines.
#pragma once

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "net/dns_message.h"
#include "net/mdns_transport.h"

namespace hb::net::testing {

struct SentPacket {
  bool multicast = true;
  MdnsLink link;
  IpAddress to;
  std::uint16_t port = 0;
  DnsMessage message;
  std::size_t size = 0;
};

class RecordingSink final : public MdnsPacketSink {
 public:
  void sendMulticast(const MdnsLink& link, std::span<const std::uint8_t> packet) override {
    record(true, link, {}, kMdnsPort, packet);
  }
  void sendUnicast(const MdnsLink& link, const IpAddress& to, std::uint16_t port,
                   std::span<const std::uint8_t> packet) override {
    record(false, link, to, port, packet);
  }
  std::vector<SentPacket> take() {
    auto out = std::move(sent);
    sent.clear();
    return out;
  }
  std::vector<SentPacket> sent;

 private:
  void record(bool multicast, const MdnsLink& link, const IpAddress& to, std::uint16_t port,
              std::span<const std::uint8_t> packet) {
    auto m = parseDnsMessage(packet);
    SentPacket p{multicast, link, to, port, m.ok() ? m.value() : DnsMessage{}, packet.size()};
    // A packet we cannot parse back is a fault of the writer.
    if (!m.ok()) p.size = 0;
    sent.push_back(std::move(p));
  }
};

inline DnsQuestion question(const char* name, std::uint16_t type, bool qu = false) {
  return DnsQuestion{DnsName::parse(name).value(), type, dns::kClassIn, qu};
}

// A query datagram as it arrives; `bytes` must outlive the datagram.
inline MdnsDatagram datagram(const MdnsLink& link, const std::vector<std::uint8_t>& bytes,
                             const char* source = "10.0.0.9", std::uint16_t port = kMdnsPort, bool onLink = true) {
  MdnsDatagram d;
  d.link = link;
  d.source = *IpAddress::parse(source);
  d.sourcePort = port;
  d.sourceOnLink = onLink;
  d.data = bytes;
  return d;
}

// Runs every deadline of `engine` up to now + d, in order, the way the
// owner's loop does, and leaves `now` at now + d.
template <class Engine>
void runDeadlines(Engine& engine, SteadyTime& now, Duration d) {
  const SteadyTime end = now + d;
  for (;;) {
    auto next = engine.nextDeadline();
    if (!next || *next > end) break;
    now = std::max(now, *next);
    engine.runDue(now);
  }
  now = end;
}

}  // namespace hb::net::testing
