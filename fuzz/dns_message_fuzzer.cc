// libFuzzer target for everything that reads packets from the network: the
// DNS parser (with a round trip through the writer that must reproduce the
// same message) and both multicast DNS engines fed the packet as a query and
// as a response. Also linked into a unit test that replays fuzz/regressions/.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/dns_message.h"
#include "net/mdns_querier_engine.h"
#include "net/mdns_responder_engine.h"

namespace {

using namespace hb::net;

class NullSink final : public MdnsPacketSink {
 public:
  void sendMulticast(const MdnsLink&, std::span<const std::uint8_t> p) override { check(p); }
  void sendUnicast(const MdnsLink&, const IpAddress&, std::uint16_t, std::span<const std::uint8_t> p) override {
    check(p);
  }

 private:
  static void check(std::span<const std::uint8_t> p) {
    // Whatever the engines send must be within the size limit and parse back.
    if (p.size() > kMdnsMaxPacket || !parseDnsMessage(p).ok()) std::abort();
  }
};

void roundTrip(const DnsMessage& m) {
  DnsMessageWriter w(m.id, m.flags, 65535);
  for (const auto& q : m.questions) {
    if (!w.addQuestion(q)) return;
  }
  const std::vector<DnsRecord>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (const auto& r : *sections[s]) {
      const bool ok = s == 0 ? w.addAnswer(r) : s == 1 ? w.addAuthority(r) : w.addAdditional(r);
      if (!ok) return;  // larger than a message can be once decompressed
    }
  }
  auto again = parseDnsMessage(w.bytes());
  if (!again.ok()) std::abort();
  const DnsMessage& b = again.value();
  if (b.id != m.id || b.flags != m.flags || b.questions.size() != m.questions.size()) std::abort();
  for (std::size_t i = 0; i < m.questions.size(); ++i) {
    const auto &x = m.questions[i], &y = b.questions[i];
    if (x.name.key() != y.name.key() || x.type != y.type || x.qclass != y.qclass ||
        x.unicastResponse != y.unicastResponse) {
      std::abort();
    }
  }
  const std::vector<DnsRecord>* again3[] = {&b.answers, &b.authorities, &b.additionals};
  for (int s = 0; s < 3; ++s) {
    if (sections[s]->size() != again3[s]->size()) std::abort();
    for (std::size_t i = 0; i < sections[s]->size(); ++i) {
      const auto &x = (*sections[s])[i], &y = (*again3[s])[i];
      if (x.identity() != y.identity() || x.ttl != y.ttl || x.cacheFlush != y.cacheFlush) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMdnsMaxPacket) return 0;
  const std::span<const std::uint8_t> packet(data, size);
  auto parsed = parseDnsMessage(packet);
  if (parsed.ok()) roundTrip(parsed.value());

  NullSink sink;
  const MdnsLink link{1, IpFamily::v4, "veth0"};
  ServiceRegistration reg;
  reg.instance = "Studio";
  reg.serviceType = "_whisper._tcp";
  reg.domain = "local.";
  reg.port = 8080;
  reg.host = "Studio-Mac";
  reg.addresses = {"10.0.0.5", "fe80::1"};
  reg.txt = {"path=/inference", "version=1"};
  const hb::SteadyTime t0{std::chrono::hours(1)};
  MdnsResponderEngine responder(MdnsService::fromRegistration(reg).value(), {link}, sink);
  MdnsQuerierEngine querier("_whisper._tcp", "local.", {link}, sink);
  querier.start(t0);
  for (std::uint16_t port : {kMdnsPort, std::uint16_t{40000}}) {
    MdnsDatagram d;
    d.link = link;
    d.source = IpAddress::v4(10, 0, 0, 9);
    d.sourcePort = port;
    d.sourceOnLink = true;
    d.data = packet;
    responder.handlePacket(d, t0);
    querier.handlePacket(d, t0);
  }
  querier.resolve("Studio", std::chrono::seconds(5), t0);
  for (int s = 1; s <= 6; ++s) {
    responder.runDue(t0 + std::chrono::seconds(s));
    querier.runDue(t0 + std::chrono::seconds(s));
  }
  querier.takeEvents();
  return 0;
}
