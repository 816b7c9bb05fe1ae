/*
 * Turns a checked registration into a fixed table of records and decides, for each link, which
 * record slots go out and when, from received queries and the clock. Each link keeps its own
 * schedule: pending maps a slot to its earliest send time, lastMulticast holds the rate limit,
 * pendingAdditional rides along with the next batch of answers, and secondAnnouncement triggers
 * the repeat at start. handlePacket and setText only fill these maps, apart from unicast replies,
 * which go at once. runDue drains what is due through sendRecords, and nextDeadline tells the
 * owner when to call runDue again.
 */
#include "net/mdns_responder_engine.h"

#include <algorithm>

#include "base/strings.h"

namespace hb::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kMulticastInterval = seconds(1);
constexpr Duration kProbeAnswerInterval = milliseconds(250);
// 800 s with the 3200 s TTL: the window in which a QU question may be answered by unicast.
constexpr Duration kQuarterTtl = seconds(kMdnsRecordTtl / 4);
constexpr std::uint32_t kLegacyMaxTtl = 10;

bool classMatches(std::uint16_t qclass) { return qclass == dns::kClassIn || qclass == dns::kClassAny; }

bool typeMatches(std::uint16_t qtype, std::uint16_t rtype) { return qtype == rtype || qtype == dns::kTypeAny; }

// Keeps the first position of each slot, so answer order follows question order.
void appendUnique(std::vector<int>& v, int x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

}  // namespace

// Example: host "Studio-Mac.local." and domain "local." trim to "Studio-Mac.local" and "local";
// the host already ends in the domain, so only the dot is added. An empty domain also yields the
// host plus a dot, and a host that does not parse falls through to host, dot, domain, dot.
std::string mdnsHostName(std::string_view host, std::string_view domain) {
  const std::string_view h = trimChars(host, ".");
  const std::string_view d = trimChars(domain, ".");
  auto hn = DnsName::parse(h);
  auto dn = DnsName::parse(d);
  if (hn.ok() && dn.ok() && !dn->empty() && hn->endsWith(*dn)) return std::string(h) + ".";
  if (d.empty()) return std::string(h) + ".";
  return std::string(h) + "." + std::string(d) + ".";
}

// The instance becomes one raw label in front of the service type's labels, so dots inside it are
// not separators; an empty or all-dots domain becomes "local". Example: "Studio", "_whisper._tcp."
// and "" give _whisper._tcp.local. and Studio._whisper._tcp.local.
Result<MdnsService> MdnsService::fromRegistration(const ServiceRegistration& reg) {
  if (reg.instance.empty()) return Error("empty instance name");
  if (reg.instance.size() > 63)
    return Error(strformat("instance name %s longer than 63 bytes", quote(reg.instance).c_str()));
  if (trimChars(reg.serviceType, ".").empty()) return Error("empty service type");
  if (trimChars(reg.host, ".").empty()) return Error("empty host name");
  if (reg.port == 0) return Error("port 0");
  const std::string domain = trimChars(reg.domain, ".").empty() ? "local" : std::string(trimChars(reg.domain, "."));

  MdnsService s;
  auto type = DnsName::parse(std::string(trimChars(reg.serviceType, ".")) + "." + domain + ".");
  if (!type.ok()) return Error::wrap("service type", type.error());
  s.serviceType = std::move(type.value());
  s.instanceName.labels.push_back(reg.instance);
  s.instanceName.labels.insert(s.instanceName.labels.end(), s.serviceType.labels.begin(), s.serviceType.labels.end());
  // Checked after joining because a 63-byte instance can still push the whole name past the DNS
  // name limit.
  if (s.instanceName.wireLength() > dns::kMaxNameLength) return Error("instance name too long");
  auto host = DnsName::parse(mdnsHostName(reg.host, domain));
  if (!host.ok()) return Error::wrap("host name", host.error());
  s.hostName = std::move(host.value());
  s.port = reg.port;
  // One bad address refuses the whole registration; an empty list is accepted and yields no
  // address records.
  for (const auto& a : reg.addresses) {
    auto ip = IpAddress::parse(a);
    if (!ip) return Error(strformat("bad address %s", quote(a).c_str()));
    s.addresses.push_back(*ip);
  }
  s.txt = reg.txt;
  return s;
}

MdnsResponderEngine::MdnsResponderEngine(MdnsService service, std::vector<MdnsLink> links, MdnsPacketSink& sink,
                                         std::uint32_t seed)
    : service_(std::move(service)), sink_(sink), rng_(seed == 0 ? 1 : seed) {
  // Links start with empty schedules; nothing is queued until start.
  for (auto& l : links) links_.push_back(LinkState{std::move(l), {}, {}, {}, {}, {}});
  buildRecords();
}

// Appending order must match the Slot enum. The PTRs stay without the cache-flush bit as shared
// records (isShared); SRV, TXT and the addresses carry it.
void MdnsResponderEngine::buildRecords() {
  records_.clear();
  auto enumName = DnsName::parse("_services._dns-sd._udp.");
  DnsRecord enumPtr;
  // Gets the service type's last label appended below, e.g. _services._dns-sd._udp.local.
  enumPtr.name = enumName.value();
  // The enumeration name lives in the service's domain.
  enumPtr.name.labels.push_back(service_.serviceType.labels.back());
  enumPtr.type = dns::kTypePtr;
  enumPtr.ttl = kMdnsRecordTtl;
  enumPtr.target = service_.serviceType;
  records_.push_back(enumPtr);

  DnsRecord ptr;
  ptr.name = service_.serviceType;
  ptr.type = dns::kTypePtr;
  ptr.ttl = kMdnsRecordTtl;
  ptr.target = service_.instanceName;
  records_.push_back(ptr);

  DnsRecord srv;
  srv.name = service_.instanceName;
  srv.type = dns::kTypeSrv;
  srv.cacheFlush = true;
  srv.ttl = kMdnsRecordTtl;
  srv.port = service_.port;
  srv.target = service_.hostName;
  records_.push_back(srv);

  DnsRecord txt;
  txt.name = service_.instanceName;
  txt.type = dns::kTypeTxt;
  txt.cacheFlush = true;
  txt.ttl = kMdnsRecordTtl;
  txt.text = service_.txt;
  records_.push_back(txt);

  for (const auto& a : service_.addresses) {
    DnsRecord r;
    r.name = service_.hostName;
    r.type = a.family == IpFamily::v4 ? dns::kTypeA : dns::kTypeAaaa;
    r.cacheFlush = true;
    r.ttl = kMdnsRecordTtl;
    r.address = a;
    records_.push_back(r);
  }
}

// Queues every slot for now and sets the repeat one second later; runDue then re-queues everything
// at that time, and the rate limit spaces the two copies.
void MdnsResponderEngine::announce(LinkState& ls, SteadyTime now) {
  for (int i = 0; i < static_cast<int>(records_.size()); ++i) ls.pending[i] = now;
  ls.secondAnnouncement = now + kMulticastInterval;
}

void MdnsResponderEngine::start(SteadyTime now) {
  started_ = true;
  for (auto& ls : links_) announce(ls, now);
}

// Known links keep their state (pending work and rate limits), matched by link equality; the
// address list is compared separately, and only a change there replaces the stored link and
// re-announces. Before start nothing is announced, since start covers every link. Links absent
// from the new set are dropped with their pending work.
void MdnsResponderEngine::setLinks(std::vector<MdnsLink> links, SteadyTime now) {
  std::vector<LinkState> next;
  for (auto& l : links) {
    auto old = std::find_if(links_.begin(), links_.end(), [&](const LinkState& ls) { return ls.link == l; });
    if (old != links_.end()) {
      const bool moved = old->link.addresses != l.addresses;
      next.push_back(std::move(*old));
      if (moved) {
        next.back().link = std::move(l);
        if (started_) announce(next.back(), now);
      }
      continue;
    }
    next.push_back(LinkState{std::move(l), {}, {}, {}, {}, {}});
    if (started_) announce(next.back(), now);
  }
  links_ = std::move(next);
}

// records_[kTxt] is rewritten in place; the other records and their schedules are untouched.
void MdnsResponderEngine::setText(std::vector<std::string> txt, SteadyTime now) {
  service_.txt = std::move(txt);
  records_[kTxt].text = service_.txt;
  for (auto& ls : links_) {
    ls.lastMulticast.erase(kTxt);  // a new record: the old one's rate limit does not apply
    ls.pending[kTxt] = now;
  }
}

// Example for a host question of type A: a is true and aaaa false, so A records become answers and
// AAAA records additional; for ANY both are answers and nothing is added. Addresses follow an
// instance question only when SRV matched, so a TXT-only question gets none. Other names or
// classes leave both lists unchanged.
void MdnsResponderEngine::match(const DnsQuestion& q, std::vector<int>& answers, std::vector<int>& additional) const {
  if (!classMatches(q.qclass)) return;
  const int n = static_cast<int>(records_.size());
  auto addresses = [&](std::vector<int>& out, bool v4, bool v6) {
    for (int i = kFirstAddress; i < n; ++i) {
      const bool isV4 = records_[i].type == dns::kTypeA;
      if ((isV4 && v4) || (!isV4 && v6)) appendUnique(out, i);
    }
  };
  if (q.name == records_[kEnumPtr].name) {
    if (typeMatches(q.type, dns::kTypePtr)) appendUnique(answers, kEnumPtr);
  } else if (q.name == service_.serviceType) {
    if (typeMatches(q.type, dns::kTypePtr)) {
      appendUnique(answers, kServicePtr);
      appendUnique(additional, kSrv);
      appendUnique(additional, kTxt);
      addresses(additional, true, true);
    }
  } else if (q.name == service_.instanceName) {
    bool any = false;
    if (typeMatches(q.type, dns::kTypeSrv)) {
      appendUnique(answers, kSrv);
      any = true;
    }
    if (typeMatches(q.type, dns::kTypeTxt)) appendUnique(answers, kTxt);
    if (any) addresses(additional, true, true);
  } else if (q.name == service_.hostName) {
    const bool a = typeMatches(q.type, dns::kTypeA);
    const bool aaaa = typeMatches(q.type, dns::kTypeAaaa);
    addresses(answers, a, aaaa);
    if (a != aaaa) addresses(additional, !a, !aaaa);
  }
}

// Only address slots are filtered, by exact match against the link's address list.
bool MdnsResponderEngine::servedOn(const MdnsLink& link, int slot) const {
  if (slot < kFirstAddress) return true;
  const IpAddress& a = records_[static_cast<std::size_t>(slot)].address;
  return std::find(link.addresses.begin(), link.addresses.end(), a) != link.addresses.end();
}

// Linear search by link equality; nullptr for a link not in links_, whose packets are then
// ignored.
MdnsResponderEngine::LinkState* MdnsResponderEngine::linkState(const MdnsLink& link) {
  for (auto& ls : links_) {
    if (ls.link == link) return &ls;
  }
  return nullptr;
}

void MdnsResponderEngine::handlePacket(const MdnsDatagram& d, SteadyTime now) {
  auto parsed = parseDnsMessage(d.data);
  // Malformed messages, a non-zero opcode or rcode, responses and messages without questions are
  // dropped silently.
  if (!parsed.ok()) return;
  const DnsMessage& m = parsed.value();
  if (m.opcode() != 0 || m.rcode() != 0) return;
  if (m.isResponse()) return;  // no probing, so other responders' answers need no action
  if (m.questions.empty()) return;

  // A source port other than 5353 marks a legacy resolver, answered directly and outside the
  // per-link schedule.
  if (d.sourcePort != kMdnsPort) {
    answerLegacy(d, m);
    return;
  }
  LinkState* ls = linkState(d.link);
  if (ls == nullptr) return;

  // Known answers the querier holds with at least half our TTL are left out.
  std::set<std::string> known;
  for (const auto& k : m.answers) {
    // With the 3200 s TTL the threshold is 1600 s; records are compared by identity(), so a known
    // answer suppresses the slot both as answer and as additional.
    if (k.ttl >= kMdnsRecordTtl / 2) known.insert(k.identity());
  }
  auto isKnown = [&](int slot) { return known.count(records_[slot].identity()) > 0; };

  // A probe (questions with proposed records in the authority section) for one
  // of our unique names is answered at once.
  const bool probe = !m.authorities.empty();

  std::vector<int> unicastAnswers, unicastAdditional;
  std::vector<int> multicastAnswers, multicastAdditional;
  bool multicastShared = false;
  for (const auto& q : m.questions) {
    std::vector<int> answers, additional;
    match(q, answers, additional);
    for (int slot : answers) {
      if (isKnown(slot)) continue;
      bool unicast = false;
      // Unicast only for a QU question from an on-link source and a slot multicast on this link
      // less than kQuarterTtl ago; otherwise the answer is multicast. Example: an SRV last
      // multicast 100 s ago goes by unicast, one never multicast on this link goes by multicast.
      if (q.unicastResponse && d.sourceOnLink) {
        auto it = ls->lastMulticast.find(slot);
        unicast = it != ls->lastMulticast.end() && now - it->second < kQuarterTtl;
      }
      if (unicast) {
        appendUnique(unicastAnswers, slot);
        for (int a : additional) appendUnique(unicastAdditional, a);
      } else {
        appendUnique(multicastAnswers, slot);
        for (int a : additional) appendUnique(multicastAdditional, a);
        if (isShared(slot)) multicastShared = true;
      }
    }
  }

  if (!unicastAnswers.empty()) {
    std::vector<int> extra;
    // Additional records already known or already among the unicast answers are left out.
    for (int a : unicastAdditional) {
      if (!isKnown(a) && std::find(unicastAnswers.begin(), unicastAnswers.end(), a) == unicastAnswers.end()) {
        extra.push_back(a);
      }
    }
    sendUnicast(d, unicastAnswers, extra);
  }
  if (multicastAnswers.empty()) return;

  // Shared records wait 20-120 ms so that answers from several responders
  // (and several queries) aggregate; a truncated query waits for its
  // continuation; unique records and probe answers go at once.
  SteadyTime due = now;
  if (probe) {
    due = now;
  } else if ((m.flags & dns::kFlagTruncated) != 0) {
    due = now + jitter(400, 500);
  } else if (multicastShared) {
    due = now + jitter(20, 120);
  }
  // pending keeps the earlier of an existing and the new due time, so a query never delays a send
  // already scheduled.
  for (int slot : multicastAnswers) {
    auto it = ls->pending.find(slot);
    if (it == ls->pending.end() || it->second > due) ls->pending[slot] = due;
    // Marks unique slots answering a probe for the shorter 250 ms rate limit in runDue.
    if (probe && !isShared(slot)) ls->probeAnswers.insert(slot);
  }
  for (int a : multicastAdditional) {
    // Additionals wait in pendingAdditional and leave only with the next batch of answers runDue
    // sends on this link.
    if (!isKnown(a)) ls->pendingAdditional.insert(a);
  }
}

// Answers every matching record regardless of known answers and the rate limit. The QU bit is
// cleared in the echoed questions, and if any question does not fit, nothing is sent. Example: a
// record with TTL 3200 goes out with TTL 10. No packet leaves when every answer was an address
// record this link does not serve.
void MdnsResponderEngine::answerLegacy(const MdnsDatagram& d, const DnsMessage& m) {
  if (!d.sourceOnLink) return;
  std::vector<int> answers, additional;
  for (const auto& q : m.questions) match(q, answers, additional);
  if (answers.empty()) return;
  DnsMessageWriter w(m.id, dns::kFlagResponse | dns::kFlagAuthoritative, kMdnsMaxPacket);
  for (const auto& q : m.questions) {
    DnsQuestion echo = q;
    echo.unicastResponse = false;
    if (!w.addQuestion(echo)) return;
  }
  auto legacy = [](DnsRecord r) {
    r.ttl = std::min(r.ttl, kLegacyMaxTtl);
    r.cacheFlush = false;
    return r;
  };
  for (int slot : answers) {
    if (servedOn(d.link, slot)) w.addAnswer(legacy(records_[slot]));
  }
  for (int slot : additional) {
    if (!servedOn(d.link, slot)) continue;
    if (std::find(answers.begin(), answers.end(), slot) == answers.end()) w.addAdditional(legacy(records_[slot]));
  }
  if (w.answerCount() == 0) return;
  sink_.sendUnicast(d.link, d.source, d.sourcePort, w.bytes());
}

// ID 0 and unchanged TTLs; the caller has already removed known and duplicate additionals.
void MdnsResponderEngine::sendUnicast(const MdnsDatagram& d, const std::vector<int>& answers,
                                      const std::vector<int>& additional) {
  DnsMessageWriter w(0, dns::kFlagResponse | dns::kFlagAuthoritative, kMdnsMaxPacket);
  for (int slot : answers) {
    if (servedOn(d.link, slot)) w.addAnswer(records_[slot]);
  }
  for (int slot : additional) {
    if (servedOn(d.link, slot)) w.addAdditional(records_[slot]);
  }
  if (w.answerCount() > 0) sink_.sendUnicast(d.link, d.source, d.sourcePort, w.bytes());
}

// An answer that does not fit ends the current packet, which is sent if it holds records, and
// starts a new one, so many answers span several packets. Additionals only go in the last packet.
// goodbye sets TTL 0 on copies, leaving records_ unchanged.
void MdnsResponderEngine::sendRecords(const MdnsLink& link, const std::vector<int>& answers,
                                      const std::vector<int>& additional, bool goodbye) {
  auto record = [&](int slot) {
    DnsRecord r = records_[slot];
    if (goodbye) r.ttl = 0;
    return r;
  };
  auto make = [] { return DnsMessageWriter(0, dns::kFlagResponse | dns::kFlagAuthoritative, kMdnsMaxPacket); };
  DnsMessageWriter w = make();
  for (int slot : answers) {
    if (!servedOn(link, slot)) continue;
    if (w.addAnswer(record(slot))) continue;
    if (w.recordCount() > 0) sink_.sendMulticast(link, w.bytes());
    w = make();
    w.addAnswer(record(slot));  // a record alone always fits in 9000 bytes
  }
  for (int slot : additional) {
    if (servedOn(link, slot)) w.addAdditional(record(slot));  // optional: dropped when full
  }
  if (w.recordCount() > 0) sink_.sendMulticast(link, w.bytes());
}

// Example: a TXT multicast at 0 s and asked for again at 0.3 s is deferred to 1.0 s; a probe
// answer multicast at 0 s may go again at 0.25 s.
void MdnsResponderEngine::runDue(SteadyTime now) {
  for (auto& ls : links_) {
    if (ls.secondAnnouncement && *ls.secondAnnouncement <= now) {
      // Everything again; the rate limit holds what went out less than a second ago.
      for (int i = 0; i < static_cast<int>(records_.size()); ++i) {
        auto it = ls.pending.find(i);
        // Keeps any due time that is already earlier.
        if (it == ls.pending.end() || it->second > *ls.secondAnnouncement) ls.pending[i] = *ls.secondAnnouncement;
      }
      ls.secondAnnouncement.reset();
    }
    std::vector<int> send;
    for (auto it = ls.pending.begin(); it != ls.pending.end();) {
      const int slot = it->first;
      if (it->second > now) {
        ++it;
        continue;
      }
      const Duration interval = ls.probeAnswers.count(slot) ? kProbeAnswerInterval : kMulticastInterval;
      auto last = ls.lastMulticast.find(slot);
      if (last != ls.lastMulticast.end() && now - last->second < interval) {
        it->second = last->second + interval;  // deferred, never dropped
        ++it;
        continue;
      }
      send.push_back(slot);
      ls.probeAnswers.erase(slot);
      it = ls.pending.erase(it);
    }
    // With no answer to send, pendingAdditional stays for a later batch.
    if (send.empty()) continue;
    std::vector<int> additional;
    // Additionals skipped here are not retried, because the set is cleared below.
    for (int a : ls.pendingAdditional) {
      if (std::find(send.begin(), send.end(), a) != send.end()) continue;
      if (ls.pending.count(a)) continue;  // it goes out as an answer later
      auto last = ls.lastMulticast.find(a);
      if (last != ls.lastMulticast.end() && now - last->second < kMulticastInterval) continue;
      additional.push_back(a);
    }
    ls.pendingAdditional.clear();
    sendRecords(ls.link, send, additional, false);
    // Stamped after sending, for answers and additionals alike; the stamp feeds both the rate
    // limit and the unicast decision in handlePacket.
    for (int slot : send) ls.lastMulticast[slot] = now;
    for (int slot : additional) ls.lastMulticast[slot] = now;
  }
}

// pendingAdditional is not counted because it only leaves together with answers.
std::optional<SteadyTime> MdnsResponderEngine::nextDeadline() const {
  std::optional<SteadyTime> next;
  for (const auto& ls : links_) {
    if (ls.secondAnnouncement && (!next || *ls.secondAnnouncement < *next)) next = ls.secondAnnouncement;
    for (const auto& [slot, due] : ls.pending) {
      if (!next || due < *next) next = due;
    }
  }
  return next;
}

// Every slot goes as an answer with TTL 0 on each link; address records a link does not serve are
// still filtered out by sendRecords.
void MdnsResponderEngine::sendGoodbyes() {
  std::vector<int> all;
  all.reserve(records_.size());
  for (int i = 0; i < static_cast<int>(records_.size()); ++i) all.push_back(i);
  for (auto& ls : links_) {
    ls.pending.clear();
    ls.pendingAdditional.clear();
    ls.probeAnswers.clear();
    ls.secondAnnouncement.reset();
    sendRecords(ls.link, all, {}, true);
  }
}

// Inclusive bounds in whole milliseconds; jitter(20, 120) yields 20 to 120 ms.
Duration MdnsResponderEngine::jitter(int minMs, int maxMs) {
  std::uniform_int_distribution<int> dist(minMs, maxMs);
  return milliseconds(dist(rng_));
}

}  // namespace hb::net
