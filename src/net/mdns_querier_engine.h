// The multicast DNS querier's protocol logic for browsing one service type
// and resolving its instances (RFC 6762 and RFC 6763), free of sockets,
// threads and clocks.
//
// Browsing sends PTR queries for the type on every link, spaced 1 s, 2 s,
// 4 s, ... up to one hour, each listing the answers already known with more
// than half their TTL left, plus refresh queries at 80, 85, 90 and 95 % of a
// held PTR record's lifetime. Responses (from port 5353 only) fill a cache
// that honours TTLs, goodbyes (TTL 0: the record leaves one second later) and
// the cache-flush bit. resolve() collects SRV, TXT and the target's A/AAAA
// records, querying for what is missing, and reports success or, after its
// time-out, failure; a resolved service is reported again whenever its SRV,
// TXT or addresses change, until it is removed.
//
// Events are queued and handed out by takeEvents(), so that the owner can
// deliver them without holding its lock. Not thread-safe; the owner
// serialises all calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/dns_message.h"
#include "net/mdns_transport.h"

namespace hb::net {

struct MdnsResolvedService {
  std::string instance;  // "Studio"
  std::string host;      // SRV target, "Studio-Mac.local."
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;  // A records first, then AAAA, each in arrival order
  std::vector<std::uint8_t> txt;     // the TXT record's raw data

  friend bool operator==(const MdnsResolvedService&, const MdnsResolvedService&) = default;
};

struct MdnsBrowseEvent {
  enum class Kind { found, removed, resolved, resolutionFailed };
  Kind kind = Kind::found;
  std::string instance;
  MdnsResolvedService service;  // for `resolved`
};

class MdnsQuerierEngine {
 public:
  // `serviceType` like "_whisper._tcp", `domain` like "local.".
  MdnsQuerierEngine(std::string_view serviceType, std::string_view domain, std::vector<MdnsLink> links,
                    MdnsPacketSink& sink);

  // Starts (or restarts) browsing: forgets every service, queries now.
  void start(SteadyTime now);
  // Stops querying and resolving; the cache is kept but no events follow.
  void stop();
  // Adopts a new set of links; when one is new, browsing restarts its
  // query schedule so that the new link is asked at once.
  void setLinks(std::vector<MdnsLink> links, SteadyTime now);
  bool browsing() const { return browsing_; }

  // Resolves an instance (the first label, "Studio") within `timeout`.
  void resolve(const std::string& instance, Duration timeout, SteadyTime now);

  void handlePacket(const MdnsDatagram& d, SteadyTime now);
  void runDue(SteadyTime now);
  std::optional<SteadyTime> nextDeadline() const;
  std::vector<MdnsBrowseEvent> takeEvents();

  std::size_t cacheSize() const { return cache_.size(); }

  static constexpr std::size_t kMaxCacheEntries = 1024;

 private:
  struct CacheEntry {
    DnsRecord record;
    SteadyTime received;
    SteadyTime expires;
    int refreshStage = 0;  // refresh queries already sent for this record
  };
  struct Resolution {
    std::optional<SteadyTime> deadline;  // none once resolved
    SteadyTime nextQuery;
    Duration interval;
    std::optional<MdnsResolvedService> last;
  };

  DnsName instanceName(const std::string& instance) const;
  // The instance a PTR record of the type names, if it is one.
  std::optional<std::string> ptrInstance(const DnsRecord& r) const;
  bool relevant(const DnsRecord& r) const;
  // Returns true when the set of cached records or an expiry changed.
  bool insert(const DnsRecord& r, SteadyTime now);
  void expire(SteadyTime now);
  void update(SteadyTime now);
  std::optional<MdnsResolvedService> assemble(const std::string& instance) const;
  void sendBrowseQuery(SteadyTime now);
  void sendResolveQuery(const std::string& instance, SteadyTime now);
  void send(const std::vector<DnsQuestion>& questions, const std::vector<DnsRecord>& known);
  std::optional<SteadyTime> nextRefresh() const;

  DnsName type_;
  std::vector<MdnsLink> links_;
  MdnsPacketSink& sink_;
  bool browsing_ = false;
  SteadyTime nextBrowse_{};
  Duration browseInterval_{};
  std::map<std::string, CacheEntry> cache_;  // by record identity
  std::map<std::string, int> ptrCount_;      // instance -> cached PTR records naming it
  std::set<std::string> services_;           // instances reported as found
  std::map<std::string, Resolution> resolutions_;
  std::vector<MdnsBrowseEvent> events_;
};

}  // namespace hb::net
