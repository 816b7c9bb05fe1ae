// The multicast DNS responder's protocol logic for one service registration
// (RFC 6762 and RFC 6763), free of sockets, threads and clocks.
//
// The owner feeds it received datagrams and the current time, asks it when it
// next needs to run (nextDeadline) and calls runDue then; everything it sends
// goes through the MdnsPacketSink given at construction. It
//  - answers PTR, SRV, TXT, A, AAAA and ANY questions for the service type,
//    the instance and the host, with related records as additional answers;
//  - omits answers the querier lists as known (with at least half our TTL);
//  - multicasts a record on a link at most once per second (four times per
//    second when answering a probe), deferring rather than dropping;
//  - answers QU questions by unicast when the record was multicast on that
//    link within a quarter of its TTL, otherwise by multicast;
//  - answers legacy queries (source port other than 5353) by unicast, echoing
//    the ID and the questions, with TTL at most 10 and no cache-flush bit;
//  - sends unicast only to on-link sources;
//  - announces all records twice one second apart at start, the TXT record
//    once after setText, and goodbyes (TTL 0) on request;
//  - puts on each link only the A and AAAA records of addresses that the
//    link's own interface holds.
// It never probes and never renames: a name conflict is not its concern.
//
// Threading: not thread-safe; the owner serialises all calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/dns_message.h"
#include "net/mdns_registrar.h"
#include "net/mdns_transport.h"

namespace hb::net {

inline constexpr std::uint32_t kMdnsRecordTtl = 3200;

// "Studio-Mac" + "local." -> "Studio-Mac.local."; a host that, stripped of dots
// at both ends, already ends in the domain only gets the final dot.
std::string mdnsHostName(std::string_view host, std::string_view domain);

// The registration checked and turned into names. Refuses an empty instance,
// service type or host, port 0, and addresses that do not parse.
struct MdnsService {
  DnsName serviceType;   // _whisper._tcp.local.
  DnsName instanceName;  // Studio._whisper._tcp.local.
  DnsName hostName;      // Studio-Mac.local.
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;
  std::vector<std::string> txt;

  static Result<MdnsService> fromRegistration(const ServiceRegistration& reg);
};

class MdnsResponderEngine {
 public:
  MdnsResponderEngine(MdnsService service, std::vector<MdnsLink> links, MdnsPacketSink& sink, std::uint32_t seed = 1);

  // Schedules the two start-up announcements (now and one second later).
  void start(SteadyTime now);
  // Adopts a new set of links (interfaces came or went): links that are new,
  // or whose addresses changed, get the two start-up announcements; links
  // that are gone are forgotten.
  void setLinks(std::vector<MdnsLink> links, SteadyTime now);
  // Replaces the TXT strings whole and schedules one announcement of the new
  // TXT record, with the cache-flush bit, on every link.
  void setText(std::vector<std::string> txt, SteadyTime now);
  void handlePacket(const MdnsDatagram& d, SteadyTime now);
  // Sends every response and announcement that is due.
  void runDue(SteadyTime now);
  // When runDue next has something to do; none when nothing is pending.
  std::optional<SteadyTime> nextDeadline() const;
  // Multicasts every record with TTL 0 on every link, now; pending work is dropped.
  void sendGoodbyes();

  // The current records, in a fixed order: the service enumeration PTR, the
  // service PTR, SRV, TXT, then one A or AAAA record per address.
  const std::vector<DnsRecord>& records() const { return records_; }

 private:
  enum Slot { kEnumPtr = 0, kServicePtr = 1, kSrv = 2, kTxt = 3, kFirstAddress = 4 };

  struct LinkState {
    MdnsLink link;
    std::map<int, SteadyTime> pending;  // record slot -> earliest send time
    std::set<int> pendingAdditional;
    std::set<int> probeAnswers;               // may go out 250 ms after the last multicast
    std::map<int, SteadyTime> lastMulticast;  // record slot -> time
    std::optional<SteadyTime> secondAnnouncement;
  };
  void announce(LinkState& ls, SteadyTime now);

  void buildRecords();
  bool isShared(int slot) const { return slot == kEnumPtr || slot == kServicePtr; }
  // False for an address record whose address the link's interface does not hold.
  bool servedOn(const MdnsLink& link, int slot) const;
  // Records answering one question and their related additional records.
  void match(const DnsQuestion& q, std::vector<int>& answers, std::vector<int>& additional) const;
  LinkState* linkState(const MdnsLink& link);
  void answerLegacy(const MdnsDatagram& d, const DnsMessage& query);
  void sendUnicast(const MdnsDatagram& d, const std::vector<int>& answers, const std::vector<int>& additional);
  void sendRecords(const MdnsLink& link, const std::vector<int>& answers, const std::vector<int>& additional,
                   bool goodbye);
  Duration jitter(int minMs, int maxMs);

  MdnsService service_;
  std::vector<LinkState> links_;
  MdnsPacketSink& sink_;
  std::minstd_rand rng_;
  std::vector<DnsRecord> records_;
  bool started_ = false;
};

}  // namespace hb::net
