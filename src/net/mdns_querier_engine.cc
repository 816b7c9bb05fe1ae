/*
 * Keeps a cache of PTR, SRV, TXT and address records for one service type, and turns changes in it
 * into found, removed, resolved and resolutionFailed events. handlePacket feeds the cache through
 * relevant() and insert(). runDue() expires entries, recomputes services and resolutions in
 * update(), and sends browse, refresh and resolve queries when they are due. nextDeadline() tells
 * the owner when to call runDue again, and takeEvents() drains the queue. ptrCount_ mirrors the
 * cached PTR records per instance, and update() compares it with services_.
 */
#include "net/mdns_querier_engine.h"

#include <algorithm>

namespace hb::net {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMaxBrowseInterval = std::chrono::hours(1);
constexpr Duration kMaxResolveInterval = 4s;
constexpr double kRefreshPoints[] = {0.80, 0.85, 0.90, 0.95};

}  // namespace

MdnsQuerierEngine::MdnsQuerierEngine(std::string_view serviceType, std::string_view domain, std::vector<MdnsLink> links,
                                     MdnsPacketSink& sink)
    : links_(std::move(links)), sink_(sink) {
  // Trailing dots are trimmed so that "_whisper._tcp." and "local." join as
  // "_whisper._tcp.local."; a name that fails to parse leaves type_ empty.
  std::string t(serviceType);
  while (!t.empty() && t.back() == '.') t.pop_back();
  std::string d(domain.empty() ? "local." : domain);
  auto parsed = DnsName::parse(t + "." + d);
  if (parsed.ok()) type_ = std::move(parsed.value());
}

std::optional<std::string> MdnsQuerierEngine::ptrInstance(const DnsRecord& r) const {
  // A PTR names an instance only when its target is exactly one label longer than the type and
  // ends with it: "Studio._whisper._tcp.local." gives "Studio".
  if (r.type == dns::kTypePtr && r.name == type_ && r.target.labels.size() == type_.labels.size() + 1 &&
      r.target.endsWith(type_)) {
    return r.target.labels.front();
  }
  return std::nullopt;
}

DnsName MdnsQuerierEngine::instanceName(const std::string& instance) const {
  DnsName n;
  n.labels.push_back(instance);
  n.labels.insert(n.labels.end(), type_.labels.begin(), type_.labels.end());
  return n;
}

void MdnsQuerierEngine::start(SteadyTime now) {
  browsing_ = true;
  // The cache survives a restart, so services still held are reported as found again on the first
  // update.
  services_.clear();
  resolutions_.clear();
  events_.clear();
  browseInterval_ = 1s;
  nextBrowse_ = now;
  runDue(now);
}

void MdnsQuerierEngine::stop() {
  browsing_ = false;
  resolutions_.clear();
  events_.clear();
}

void MdnsQuerierEngine::setLinks(std::vector<MdnsLink> links, SteadyTime now) {
  bool added = false;
  for (const auto& l : links) {
    if (std::find(links_.begin(), links_.end(), l) == links_.end()) added = true;
  }
  links_ = std::move(links);
  // Only an added link resets the schedule; links that merely disappear keep the current back-off.
  if (added && browsing_) {
    browseInterval_ = 1s;
    nextBrowse_ = now;
  }
}

void MdnsQuerierEngine::resolve(const std::string& instance, Duration timeout, SteadyTime now) {
  if (!browsing_ || instance.empty()) return;
  Resolution r;
  r.deadline = now + timeout;
  r.nextQuery = now;
  r.interval = 1s;
  // A repeated resolve replaces the old entry and forgets its last result, so the next assembled
  // service is reported again.
  resolutions_[instance] = r;
  // update() runs first so that already cached records can resolve at once; runDue then sends a
  // query only while the deadline is still set.
  update(now);
  runDue(now);
}

// Only what browsing and resolving this type can use is cached: PTR records
// of the type, SRV and TXT records of its instances, and addresses of hosts
// that a cached SRV record names.
bool MdnsQuerierEngine::relevant(const DnsRecord& r) const {
  if (r.rrclass != dns::kClassIn) return false;
  switch (r.type) {
    case dns::kTypePtr: return r.name == type_;
    case dns::kTypeSrv:
    case dns::kTypeTxt: return r.name.labels.size() == type_.labels.size() + 1 && r.name.endsWith(type_);
    case dns::kTypeA:
    case dns::kTypeAaaa:
      // This is why handlePacket inserts SRV records before the addresses from the same packet.
      return std::any_of(cache_.begin(), cache_.end(), [&](const auto& kv) {
        return kv.second.record.type == dns::kTypeSrv && kv.second.record.target == r.name;
      });
    default: return false;
  }
}

bool MdnsQuerierEngine::insert(const DnsRecord& r, SteadyTime now) {
  const std::string id = r.identity();
  bool changed = false;
  if (r.cacheFlush) {
    // Other records of this name and type that did not arrive within the
    // last second are stale: they leave in one second.
    for (auto& [key, e] : cache_) {
      // Example: a record received 3 s ago with 100 s left now expires in 1 s, while one received
      // in this same packet stays.
      if (key != id && e.record.type == r.type && e.record.name == r.name && now - e.received > 1s &&
          e.expires > now + 1s) {
        e.expires = now + 1s;
        changed = true;
      }
    }
  }
  auto it = cache_.find(id);
  if (it == cache_.end()) {
    if (r.ttl == 0) return changed;  // a goodbye for something we never held
    // A full cache drops new records, but updates to records already held still apply.
    if (cache_.size() >= kMaxCacheEntries) return changed;
    it = cache_.emplace(id, CacheEntry{r, now, now, 0}).first;
    // The count rises here and falls only in expire(), so ptrCount_ tracks exactly the cached PTR
    // records per instance.
    if (auto inst = ptrInstance(r)) ++ptrCount_[*inst];
    changed = true;
  }
  CacheEntry& e = it->second;
  if (r.ttl == 0) {
    // A goodbye only shortens a lifetime; an entry already due within a second keeps its earlier
    // expiry.
    if (e.expires > now + 1s) {
      e.expires = now + 1s;
      changed = true;
    }
    return changed;
  }
  e.record = r;
  e.received = now;
  e.expires = now + std::chrono::seconds(r.ttl);
  // A repeated announcement restarts the lifetime and the refresh stages but is not reported as a
  // change.
  e.refreshStage = 0;
  return changed;
}

void MdnsQuerierEngine::handlePacket(const MdnsDatagram& d, SteadyTime now) {
  if (d.sourcePort != kMdnsPort) return;  // RFC 6762 section 6: not a response we may use
  auto parsed = parseDnsMessage(d.data);
  if (!parsed.ok()) return;
  const DnsMessage& m = parsed.value();
  // Queries, other opcodes and error responses are ignored.
  if (!m.isResponse() || m.opcode() != 0 || m.rcode() != 0) return;
  // SRV records first, so that the addresses of their targets are kept.
  bool changed = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        const bool address = r.type == dns::kTypeA || r.type == dns::kTypeAaaa;
        // Pass 0 takes every non-address record of both sections, and pass 1 takes the A and AAAA
        // records.
        if ((pass == 1) != address) continue;
        if (relevant(r) && insert(r, now)) changed = true;
      }
    }
  }
  if (browsing_ && changed) update(now);
}

void MdnsQuerierEngine::expire(SteadyTime now) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.expires <= now) {
      if (auto inst = ptrInstance(it->second.record)) {
        // The count is erased at zero so that update() no longer sees the instance and reports it
        // removed.
        if (--ptrCount_[*inst] <= 0) ptrCount_.erase(*inst);
      }
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<MdnsResolvedService> MdnsQuerierEngine::assemble(const std::string& instance) const {
  const DnsName name = instanceName(instance);
  const CacheEntry* srv = nullptr;
  const CacheEntry* txt = nullptr;
  for (const auto& [key, e] : cache_) {
    if (!(e.record.name == name)) continue;
    // With several SRV or TXT records for one name, the most recently received one wins.
    if (e.record.type == dns::kTypeSrv && (!srv || e.received > srv->received)) srv = &e;
    if (e.record.type == dns::kTypeTxt && (!txt || e.received > txt->received)) txt = &e;
  }
  if (!srv || !txt) return std::nullopt;
  MdnsResolvedService s;
  s.instance = instance;
  s.host = srv->record.target.toString();
  s.port = srv->record.port;
  s.txt = encodeTxt(txt->record.text);
  // Raw TXT data, when present, replaces the encoding rebuilt from the parsed strings.
  if (!txt->record.rdata.empty()) s.txt = txt->record.rdata;
  std::vector<const CacheEntry*> addrs;
  for (const auto& [key, e] : cache_) {
    if ((e.record.type == dns::kTypeA || e.record.type == dns::kTypeAaaa) && e.record.name == srv->record.target) {
      addrs.push_back(&e);
    }
  }
  // A service with no address for its SRV target counts as unresolved.
  if (addrs.empty()) return std::nullopt;
  std::stable_sort(addrs.begin(), addrs.end(), [](const CacheEntry* a, const CacheEntry* b) {
    if (a->record.type != b->record.type) return a->record.type == dns::kTypeA;
    return a->received < b->received;
  });
  for (const auto* e : addrs) s.addresses.push_back(e->record.address);
  return s;
}

void MdnsQuerierEngine::update(SteadyTime now) {
  // Services: the instances that cached PTR records of the type point at.
  // Both containers are sorted: one merge walk finds what came and went.
  std::set<std::string> present;
  auto have = services_.begin();
  for (const auto& [instance, n] : ptrCount_) {
    // Example: services_ {A, C} and ptrCount_ {B, C} yield removed A and found B, and C is kept.
    while (have != services_.end() && *have < instance) {
      events_.push_back({MdnsBrowseEvent::Kind::removed, *have, {}});
      // A removed instance also loses its resolution, so no further resolved or failed event
      // follows for it.
      resolutions_.erase(*have);
      ++have;
    }
    if (have != services_.end() && *have == instance) {
      ++have;
    } else {
      events_.push_back({MdnsBrowseEvent::Kind::found, instance, {}});
    }
    present.insert(present.end(), instance);
  }
  for (; have != services_.end(); ++have) {
    events_.push_back({MdnsBrowseEvent::Kind::removed, *have, {}});
    resolutions_.erase(*have);
  }
  services_ = std::move(present);

  for (auto it = resolutions_.begin(); it != resolutions_.end();) {
    Resolution& r = it->second;
    auto s = assemble(it->first);
    if (s) {
      // Reporting only a difference from the last result gives the repeat reports when SRV, TXT or
      // addresses change.
      if (!r.last || !(*r.last == *s)) {
        events_.push_back({MdnsBrowseEvent::Kind::resolved, it->first, *s});
        r.last = s;
      }
      // Clearing the deadline stops resolve queries and failure checks, and the entry stays to
      // watch for changes until the instance is removed.
      r.deadline.reset();
    } else if (r.deadline && now >= *r.deadline) {
      events_.push_back({MdnsBrowseEvent::Kind::resolutionFailed, it->first, {}});
      it = resolutions_.erase(it);
      continue;
    }
    ++it;
  }
}

std::optional<SteadyTime> MdnsQuerierEngine::nextRefresh() const {
  std::optional<SteadyTime> next;
  for (const auto& [key, e] : cache_) {
    if (e.record.type != dns::kTypePtr || e.refreshStage >= 4) continue;
    const auto lifetime = e.expires - e.received;
    // Example: a PTR received with a TTL of 120 s is refreshed at 96, 102, 108 and 114 s after
    // arrival.
    const SteadyTime at = e.received + std::chrono::duration_cast<Duration>(lifetime * kRefreshPoints[e.refreshStage]);
    if (!next || at < *next) next = at;
  }
  return next;
}

void MdnsQuerierEngine::runDue(SteadyTime now) {
  expire(now);
  if (!browsing_) return;
  update(now);

  bool browseNow = nextBrowse_ <= now;
  if (browseNow) {
    nextBrowse_ = now + browseInterval_;
    // Browse queries go out at 0, 1, 3, 7, 15 s and so on, with at most an hour between them.
    browseInterval_ = std::min(browseInterval_ * 2, kMaxBrowseInterval);
  }
  if (auto refresh = nextRefresh(); refresh && *refresh <= now) {
    browseNow = true;
    for (auto& [key, e] : cache_) {
      if (e.record.type != dns::kTypePtr) continue;
      const auto lifetime = e.expires - e.received;
      // Every stage already passed is skipped, so a late wake-up sends one refresh query for
      // several missed points.
      while (e.refreshStage < 4 &&
             e.received + std::chrono::duration_cast<Duration>(lifetime * kRefreshPoints[e.refreshStage]) <= now) {
        ++e.refreshStage;
      }
    }
  }
  if (browseNow) sendBrowseQuery(now);

  for (auto& [instance, r] : resolutions_) {
    if (!r.deadline || r.nextQuery > now) continue;
    sendResolveQuery(instance, now);
    r.nextQuery = now + r.interval;
    // Resolve queries go out at 0, 1, 3, 7, 11 s and then every 4 s until resolved or timed out.
    r.interval = std::min(r.interval * 2, kMaxResolveInterval);
  }
}

std::optional<SteadyTime> MdnsQuerierEngine::nextDeadline() const {
  std::optional<SteadyTime> next;
  auto consider = [&](SteadyTime t) {
    if (!next || t < *next) next = t;
  };
  // Cache expiries count even when browsing has stopped, so an idle engine still wakes to drop old
  // records.
  for (const auto& [key, e] : cache_) consider(e.expires);
  if (!browsing_) return next;
  consider(nextBrowse_);
  if (auto r = nextRefresh()) consider(*r);
  for (const auto& [instance, r] : resolutions_) {
    if (!r.deadline) continue;
    consider(r.nextQuery);
    consider(*r.deadline);
  }
  return next;
}

std::vector<MdnsBrowseEvent> MdnsQuerierEngine::takeEvents() {
  auto out = std::move(events_);
  events_.clear();
  return out;
}

void MdnsQuerierEngine::sendBrowseQuery(SteadyTime now) {
  std::vector<DnsRecord> known;
  for (const auto& [key, e] : cache_) {
    if (e.record.type != dns::kTypePtr || !(e.record.name == type_)) continue;
    const auto left = e.expires - now;
    // Example: a record received with 120 s and now holding 50 s is omitted (100 ≤ 120); with 70 s
    // left it is listed with TTL 70.
    if (left * 2 <= e.expires - e.received) continue;
    DnsRecord r = e.record;  // listed with the TTL it has left
    r.ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    known.push_back(std::move(r));
  }
  send({DnsQuestion{type_, dns::kTypePtr, dns::kClassIn, false}}, known);
}

void MdnsQuerierEngine::sendResolveQuery(const std::string& instance, SteadyTime now) {
  (void)now;
  const DnsName name = instanceName(instance);
  std::vector<DnsQuestion> qs;
  const DnsRecord* srv = nullptr;
  bool haveTxt = false, haveAddress = false;
  for (const auto& [key, e] : cache_) {
    if (e.record.name == name && e.record.type == dns::kTypeSrv) srv = &e.record;
    if (e.record.name == name && e.record.type == dns::kTypeTxt) haveTxt = true;
  }
  if (srv) {
    for (const auto& [key, e] : cache_) {
      if ((e.record.type == dns::kTypeA || e.record.type == dns::kTypeAaaa) && e.record.name == srv->target) {
        haveAddress = true;
      }
    }
  }
  // Only the missing pieces are asked for, and address questions need a known SRV target, so a
  // fresh resolution first asks for SRV and TXT.
  if (!srv) qs.push_back({name, dns::kTypeSrv, dns::kClassIn, false});
  if (!haveTxt) qs.push_back({name, dns::kTypeTxt, dns::kClassIn, false});
  if (srv && !haveAddress) {
    qs.push_back({srv->target, dns::kTypeA, dns::kClassIn, false});
    qs.push_back({srv->target, dns::kTypeAaaa, dns::kClassIn, false});
  }
  if (!qs.empty()) send(qs, {});
}

void MdnsQuerierEngine::send(const std::vector<DnsQuestion>& questions, const std::vector<DnsRecord>& known) {
  DnsMessageWriter w(0, 0, kMdnsMaxPacket);
  for (const auto& q : questions) w.addQuestion(q);
  for (const auto& r : known) {
    if (!w.addAnswer(r)) break;  // as many known answers as fit
  }
  // The same packet goes to every link; with no links nothing is sent.
  for (const auto& link : links_) sink_.sendMulticast(link, w.bytes());
}

}  // namespace hb::net
