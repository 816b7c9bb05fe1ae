/*
 * Exercises MdnsResponderEngine, which announces and answers for one service built from a
 * ServiceRegistration through MdnsService::fromRegistration, on several links. The fixture
 * registers Studio on eth0 for IPv4 and IPv6 and on wlan0 for IPv4, where wlan0 holds only one of
 * the three addresses; receive() encodes a query, hands it to handlePacket from a chosen source
 * and port and runs due work at the same instant, while advance() moves the clock through later
 * deadlines. Every packet the engine sends lands in a RecordingSink for inspection. Tests cover
 * registration checks, announcements, delayed and immediate answers, known-answer suppression,
 * rate limits, legacy and QU unicast, TXT updates, goodbyes, malformed input, packet splitting and
 * per-link address filtering.
 */
#include "net/mdns_responder_engine.h"

#include <gtest/gtest.h>

#include <map>

#include "mdns_test_util.h"

namespace hb::net {
namespace {

using namespace std::chrono_literals;
using testing::datagram;
using testing::question;
using testing::RecordingSink;
using testing::SentPacket;
using Bytes = std::vector<std::uint8_t>;

// eth0 holds every registered address; wlan0 only one of them.
const std::vector<IpAddress> kEth0Addresses = {
    *IpAddress::parse("192.168.1.20"), *IpAddress::parse("fe80::1c2b:3aff:fe4d:5e6f"), *IpAddress::parse("10.0.0.5")};
// Both eth0 links share one interface index and address list and differ only in family, so the
// engine treats them as two links.
const MdnsLink kEth0v4{2, IpFamily::v4, "eth0", kEth0Addresses};
const MdnsLink kEth0v6{2, IpFamily::v6, "eth0", kEth0Addresses};
const MdnsLink kWlanV4{3, IpFamily::v4, "wlan0", {*IpAddress::parse("10.0.0.5")}};

// The registered addresses list IPv4, IPv6 and IPv4 again; announcements keep this order, giving
// A, AAAA, A on eth0.
ServiceRegistration registration() {
  ServiceRegistration r;
  r.instance = "Studio";
  r.serviceType = "_whisper._tcp";
  r.domain = "local.";
  r.port = 8080;
  r.host = "Studio-Mac";
  r.addresses = {"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f", "10.0.0.5"};
  r.txt = {"path=/inference", "api=whisper.cpp", "model=base.en", "version=1", "cpu=Test CPU"};
  return r;
}

class ResponderEngineTest : public ::testing::Test {
 protected:
  // The engine gets all three links and reports every send to sink_.
  ResponderEngineTest()
      : engine_(MdnsService::fromRegistration(registration()).value(), {kEth0v4, kEth0v6, kWlanV4}, sink_, 7) {}

  // Runs every deadline up to now + d, in order, the way the owner's loop does.
  void advance(Duration d) { testing::runDeadlines(engine_, now_, d); }

  // Defaults model an on-link peer on eth0 querying from port 5353; onLink false marks a source
  // outside every interface prefix.
  void receive(const DnsMessage& m, const MdnsLink& link = kEth0v4, const char* source = "192.168.1.30",
               std::uint16_t port = kMdnsPort, bool onLink = true) {
    const Bytes wire = encodeDnsMessage(m);
    engine_.handlePacket(datagram(link, wire, source, port, onLink), now_);
    engine_.runDue(now_);
  }

  // No flags are set, so the message is a plain query with opcode 0.
  static DnsMessage query(std::vector<DnsQuestion> qs) {
    DnsMessage m;
    m.questions = std::move(qs);
    return m;
  }

  RecordingSink sink_;
  MdnsResponderEngine engine_;
  SteadyTime now_{std::chrono::hours(100)};
};

// Keeps section order, so comparisons also check the order the engine writes records in.
std::vector<std::uint16_t> types(const std::vector<DnsRecord>& rs) {
  std::vector<std::uint16_t> t;
  t.reserve(rs.size());
  for (const auto& r : rs) t.push_back(r.type);
  return t;
}

// Each case breaks one field of an otherwise valid registration and expects that field's error
// text.
TEST(MdnsService, RefusesIncompleteRegistrations) {
  struct Case {
    const char* what;
    void (*edit)(ServiceRegistration&);
    const char* message;
  };
  const Case cases[] = {
      {"empty instance", [](ServiceRegistration& r) { r.instance.clear(); }, "empty instance name"},
      {"empty type", [](ServiceRegistration& r) { r.serviceType.clear(); }, "empty service type"},
      {"empty host", [](ServiceRegistration& r) { r.host = "."; }, "empty host name"},
      {"port 0", [](ServiceRegistration& r) { r.port = 0; }, "port 0"},
      {"bad address", [](ServiceRegistration& r) { r.addresses.push_back("fe80::1%eth0"); },
       "bad address \"fe80::1%eth0\""},
  };
  for (const auto& c : cases) {
    auto r = registration();
    c.edit(r);
    auto s = MdnsService::fromRegistration(r);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
  }
  auto ok = MdnsService::fromRegistration(registration());
  ASSERT_TRUE(ok.ok());
  // The instance name is instance, service type and domain joined with dots.
  EXPECT_EQ(ok->instanceName.toString(), "Studio._whisper._tcp.local.");
  EXPECT_EQ(ok->hostName.toString(), "Studio-Mac.local.");
}

// The domain is appended only when the host does not already end in it as a whole label, compared
// case-insensitively; leading and trailing dots are dropped.
TEST(MdnsService, HostNameGetsTheDomainOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"Studio-Mac", "Studio-Mac.local."},         {"Studio-Mac.local", "Studio-Mac.local."},
      {".Studio-Mac.local.", "Studio-Mac.local."}, {"studio.LOCAL", "studio.LOCAL."},
      {"box.example", "box.example.local."},       {"mylocal", "mylocal.local."},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(mdnsHostName(host, "local."), want) << host;
  // The domain is normalised too: ".local" is handled like "local.".
  EXPECT_EQ(mdnsHostName("Studio-Mac", ".local"), "Studio-Mac.local.");
}

TEST_F(ResponderEngineTest, AnnouncesTwiceOnEveryLinkThenFallsSilent) {
  // start schedules the first announcement for now, and runDue sends it on each of the three
  // links.
  engine_.start(now_);
  engine_.runDue(now_);
  auto first = sink_.take();
  ASSERT_EQ(first.size(), 3u);
  std::vector<MdnsLink> links;
  for (const auto& p : first) {
    links.push_back(p.link);
    EXPECT_TRUE(p.multicast);
    EXPECT_TRUE(p.message.isResponse());
    EXPECT_TRUE(p.message.flags & dns::kFlagAuthoritative);
    // eth0 gets A, AAAA, A in registration order; wlan0 only the A for 10.0.0.5.
    const std::vector<std::uint16_t> own = p.link == kWlanV4
                                               ? std::vector<std::uint16_t>{dns::kTypeA}
                                               : std::vector<std::uint16_t>{dns::kTypeA, dns::kTypeAaaa, dns::kTypeA};
    // The first PTR enumerates the service type, the second points to the instance, then SRV and
    // TXT.
    std::vector<std::uint16_t> want = {dns::kTypePtr, dns::kTypePtr, dns::kTypeSrv, dns::kTypeTxt};
    want.insert(want.end(), own.begin(), own.end());
    EXPECT_EQ(types(p.message.answers), want);
    for (const auto& r : p.message.answers) {
      EXPECT_EQ(r.ttl, 3200u);
      // Every record but the two PTRs carries cache-flush.
      EXPECT_EQ(r.cacheFlush, r.type != dns::kTypePtr) << r.type;
    }
    EXPECT_EQ(p.message.answers[1].name.toString(), "_whisper._tcp.local.");
    EXPECT_EQ(p.message.answers[0].name.toString(), "_services._dns-sd._udp.local.");
    EXPECT_EQ(p.message.answers[3].text, registration().txt);  // in their order
  }
  EXPECT_EQ(links, (std::vector<MdnsLink>{kEth0v4, kEth0v6, kWlanV4}));

  // The second announcement comes exactly 1 s after the first.
  advance(999ms);
  EXPECT_TRUE(sink_.take().empty());
  advance(1ms);
  auto second = sink_.take();
  ASSERT_EQ(second.size(), 3u);
  // Four service records plus eth0's three addresses.
  EXPECT_EQ(second[0].message.answers.size(), 7u);
  // After the second round nothing is scheduled, so the engine stays quiet until it is asked.
  EXPECT_FALSE(engine_.nextDeadline().has_value());
  advance(1h);
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(ResponderEngineTest, AnswersPtrWithRelatedRecordsAfterAShortDelayOnTheQueryLink) {
  receive(query({question("_whisper._tcp.local.", dns::kTypePtr)}));
  EXPECT_TRUE(sink_.sent.empty());  // shared answers wait 20-120 ms
  advance(120ms);
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].link, kEth0v4);
  EXPECT_TRUE(sent[0].multicast);
  ASSERT_EQ(sent[0].message.answers.size(), 1u);
  EXPECT_EQ(sent[0].message.answers[0].target.toString(), "Studio._whisper._tcp.local.");
  // The PTR answer brings SRV, TXT and the link's addresses as additionals, saving the querier
  // follow-up queries.
  EXPECT_EQ(types(sent[0].message.additionals),
            (std::vector<std::uint16_t>{dns::kTypeSrv, dns::kTypeTxt, dns::kTypeA, dns::kTypeAaaa, dns::kTypeA}));
}

TEST_F(ResponderEngineTest, AnswersEachKindOfQuestion) {
  struct Case {
    DnsQuestion q;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additional;
  };
  const Case cases[] = {
      {question("studio._WHISPER._tcp.local.", dns::kTypeSrv),
       {dns::kTypeSrv},
       {dns::kTypeA, dns::kTypeAaaa, dns::kTypeA}},
      {question("Studio._whisper._tcp.local.", dns::kTypeTxt), {dns::kTypeTxt}, {}},
      {question("Studio._whisper._tcp.local.", dns::kTypeAny),
       {dns::kTypeSrv, dns::kTypeTxt},
       {dns::kTypeA, dns::kTypeAaaa, dns::kTypeA}},
      {question("studio-mac.local.", dns::kTypeA), {dns::kTypeA, dns::kTypeA}, {dns::kTypeAaaa}},
      {question("Studio-Mac.local.", dns::kTypeAaaa), {dns::kTypeAaaa}, {dns::kTypeA, dns::kTypeA}},
      {question("Studio-Mac.local.", dns::kTypeAny), {dns::kTypeA, dns::kTypeAaaa, dns::kTypeA}, {}},
      {question("_services._dns-sd._udp.local.", dns::kTypePtr), {dns::kTypePtr}, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    now_ += 2s;  // outside the rate limit of the previous case
    receive(query({c.q}));
    advance(120ms);
    auto sent = sink_.take();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(types(sent[0].message.answers), c.answers) << i;
    EXPECT_EQ(types(sent[0].message.additionals), c.additional) << i;
    ++i;
  }
  // Names and types we do not own, and other classes, get nothing.
  const DnsQuestion none[] = {question("Other._whisper._tcp.local.", dns::kTypeSrv),
                              question("Studio-Mac.local.", dns::kTypeTxt),
                              question("_http._tcp.local.", dns::kTypePtr),
                              {DnsName::parse("Studio-Mac.local.").value(), dns::kTypeA, 3, false}};
  for (const auto& q : none) {
    now_ += 2s;
    receive(query({q}));
    advance(200ms);
    EXPECT_TRUE(sink_.take().empty()) << q.name.toString() << " " << q.type;
  }
}

TEST_F(ResponderEngineTest, SuppressesKnownAnswersWithAtLeastHalfTheTtl) {
  DnsMessage q = query({question("_whisper._tcp.local.", dns::kTypePtr)});
  // records()[1] is the instance PTR, as the announcement order shows.
  DnsRecord known = engine_.records()[1];
  known.name = DnsName::parse("_WHISPER._tcp.local.").value();  // case does not matter
  // 1600 is exactly half of 3200 and still suppresses the answer.
  known.ttl = 1600;
  q.answers.push_back(known);
  receive(q);
  advance(1s);
  EXPECT_TRUE(sink_.take().empty());

  q.answers[0].ttl = 1599;  // below half: the querier needs a fresh copy
  receive(q);
  advance(1s);
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(types(sent[0].message.answers), std::vector<std::uint16_t>{dns::kTypePtr});
}

TEST_F(ResponderEngineTest, MulticastsARecordAtMostOncePerSecondPerLinkUnderAFlood) {
  engine_.start(now_);
  engine_.runDue(now_);
  std::map<std::pair<int, std::string>, int> counts;  // (link, record) -> multicasts
  auto tally = [&] {
    for (const auto& p : sink_.take()) {
      ASSERT_TRUE(p.multicast);
      for (const auto* section : {&p.message.answers, &p.message.additionals}) {
        // The key folds link and family into one int: eth0 v4 is 4, eth0 v6 is 5, wlan0 is 6.
        for (const auto& r : *section) ++counts[{p.link.ifIndex * 2 + (p.link.family == IpFamily::v6), r.identity()}];
      }
    }
  };
  tally();
  const DnsMessage qs[] = {query({question("_whisper._tcp.local.", dns::kTypePtr)}),
                           query({question("Studio-Mac.local.", dns::kTypeA)}),
                           query({question("Studio._whisper._tcp.local.", dns::kTypeAny)})};
  // 1000 queries per second for 10 s on two links.
  for (int i = 0; i < 10000; ++i) {
    // Odd i go to eth0 and even i to wlan0, so each link sees 500 queries a second.
    receive(qs[i % 3], i % 2 ? kEth0v4 : kWlanV4, "10.0.0.9");
    advance(1ms);
    tally();
  }
  int maxCount = 0;
  for (const auto& [key, n] : counts) maxCount = std::max(maxCount, n);
  // Ten seconds allow one multicast a second per record and link, plus the initial announcement:
  // 11.
  EXPECT_LE(maxCount, 11);
  // The queried records keep being answered about once a second.
  const auto ptr = engine_.records()[1].identity();
  // Rate limiting delays answers but never stops them; the PTR still goes out at least ten times
  // on each IPv4 link.
  EXPECT_GE((counts[{kEth0v4.ifIndex * 2, ptr}]), 10);
  EXPECT_GE((counts[{kWlanV4.ifIndex * 2, ptr}]), 10);
}

TEST_F(ResponderEngineTest, AnswersAProbeAtOnce) {
  engine_.start(now_);
  engine_.runDue(now_);
  sink_.take();
  now_ += 300ms;
  DnsMessage probe = query({question("Studio._whisper._tcp.local.", dns::kTypeAny)});
  // records()[2] is the SRV; a different port makes the probe's proposed record conflict with
  // ours.
  DnsRecord proposed = engine_.records()[2];
  proposed.port = 9999;
  probe.authorities.push_back(proposed);
  receive(probe);
  // Taken without advancing: a probe with a conflicting record in its authority section is
  // answered within handlePacket, not after the shared-answer delay.
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  // An ANY question for the instance name is answered with its two unique records, SRV and TXT.
  EXPECT_EQ(types(sent[0].message.answers), (std::vector<std::uint16_t>{dns::kTypeSrv, dns::kTypeTxt}));
}

TEST_F(ResponderEngineTest, AnswersLegacyQueriesByUnicastWithShortTtl) {
  DnsMessage q = query({question("Studio-Mac.local.", dns::kTypeA)});
  q.id = 0xbeef;
  // A source port other than 5353 marks a legacy resolver, answered at once by unicast to that
  // address and port.
  receive(q, kEth0v4, "192.168.1.30", 40000);
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0];
  EXPECT_FALSE(p.multicast);
  EXPECT_EQ(p.to.toString(), "192.168.1.30");
  EXPECT_EQ(p.port, 40000);
  // The reply echoes the query id and question so a plain DNS resolver can match it.
  EXPECT_EQ(p.message.id, 0xbeef);
  ASSERT_EQ(p.message.questions.size(), 1u);
  EXPECT_EQ(p.message.questions[0].name.toString(), "Studio-Mac.local.");
  EXPECT_EQ(p.message.questions[0].type, dns::kTypeA);
  // Both of eth0's A records answer; TTLs drop to 10 s and cache-flush is cleared in every
  // section.
  ASSERT_EQ(p.message.answers.size(), 2u);
  for (const auto* section : {&p.message.answers, &p.message.additionals}) {
    for (const auto& r : *section) {
      EXPECT_EQ(r.ttl, 10u);
      EXPECT_FALSE(r.cacheFlush);
    }
  }
  // Off-link sources get nothing, and nothing is multicast for them either.
  receive(q, kEth0v4, "8.8.8.8", 40000, false);
  advance(1s);
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(ResponderEngineTest, AnswersQuByUnicastOnlyWhenRecentlyMulticast) {
  const DnsMessage qu = query({question("_whisper._tcp.local.", dns::kTypePtr, true)});
  // Never multicast yet: the answer is multicast so that every cache sees it.
  receive(qu, kEth0v4, "192.168.1.30");
  advance(200ms);
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].multicast);

  now_ += 10s;
  receive(qu, kEth0v4, "192.168.1.30");
  // Ten seconds after the multicast, the same QU question is answered at once by unicast to the
  // source on port 5353, with no delay.
  sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].multicast);
  EXPECT_EQ(sent[0].to.toString(), "192.168.1.30");
  EXPECT_EQ(sent[0].port, kMdnsPort);
  EXPECT_EQ(sent[0].message.answers.size(), 1u);
  // One PTR answer, with SRV, TXT and eth0's three addresses as additionals.
  EXPECT_EQ(sent[0].message.additionals.size(), 5u);

  // Off link: never unicast.
  receive(qu, kEth0v4, "172.16.0.1", kMdnsPort, false);
  advance(200ms);
  sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].multicast);
}

TEST_F(ResponderEngineTest, SetTextAnnouncesTheNewTxtOnceWithCacheFlush) {
  engine_.start(now_);
  // 3 s lets both announcements go out, so only the TXT update remains.
  advance(3s);
  sink_.take();
  auto txt = registration().txt;
  txt.push_back("rtf=12.5");
  engine_.setText(txt, now_);
  engine_.runDue(now_);
  auto sent = sink_.take();
  // Only the TXT record goes out, once on each link, with cache-flush so peers drop the old one.
  ASSERT_EQ(sent.size(), 3u);  // one per link
  for (const auto& p : sent) {
    ASSERT_EQ(p.message.answers.size(), 1u);
    EXPECT_EQ(p.message.answers[0].text, txt);
    EXPECT_TRUE(p.message.answers[0].cacheFlush);
  }
  // The update is sent once: an hour later nothing more has gone out.
  advance(1h);
  EXPECT_TRUE(sink_.take().empty());
  receive(query({question("Studio._whisper._tcp.local.", dns::kTypeTxt)}));
  // A unique TXT question is answered at once, and with the new strings.
  sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message.answers[0].text, txt);
}

TEST_F(ResponderEngineTest, GoodbyesCarryEveryRecordWithTtlZero) {
  engine_.start(now_);
  engine_.runDue(now_);
  sink_.take();
  // Goodbyes are sent within the call, one packet per link.
  engine_.sendGoodbyes();
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& p : sent) {
    // Every record the link was told about: wlan0 never heard of eth0's two addresses.
    EXPECT_EQ(p.message.answers.size(), engine_.records().size() - (p.link == kWlanV4 ? 2 : 0));
    for (const auto& r : p.message.answers) EXPECT_EQ(r.ttl, 0u);
  }
  EXPECT_FALSE(engine_.nextDeadline().has_value());  // the second announcement is cancelled
}

TEST_F(ResponderEngineTest, IgnoresResponsesOtherOpcodesErrorsAndGarbage) {
  DnsMessage response = query({question("_whisper._tcp.local.", dns::kTypePtr)});
  response.flags = dns::kFlagResponse;
  DnsMessage update = query({question("_whisper._tcp.local.", dns::kTypePtr)});
  // These flag values make the message other than a plain query, so it must be ignored.
  update.flags = 5 << 11;
  DnsMessage failed = query({question("_whisper._tcp.local.", dns::kTypePtr)});
  failed.flags = 2;
  for (const auto& m : {response, update, failed}) receive(m);
  // A short malformed packet must be dropped without any answer.
  const Bytes garbage = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1};
  engine_.handlePacket(datagram(kEth0v4, garbage), now_);
  // Interface index 9 is not among the engine's links, so a valid query on it gets nothing.
  receive(query({question("_whisper._tcp.local.", dns::kTypePtr)}), MdnsLink{9, IpFamily::v4, "unknown"});
  advance(1s);
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(ResponderEngineTest, SplitsAnnouncementsThatExceedTheMaximumPacketSize) {
  ServiceRegistration r = registration();
  r.addresses.clear();
  // 600 addresses on one link are far too many records for a single packet.
  for (int i = 0; i < 600; ++i) r.addresses.push_back("fd00::" + std::to_string(i + 1));
  RecordingSink sink;
  MdnsLink link = kEth0v6;
  for (const auto& a : r.addresses) link.addresses.push_back(*IpAddress::parse(a));
  MdnsResponderEngine engine(MdnsService::fromRegistration(r).value(), {link}, sink);
  engine.start(now_);
  engine.runDue(now_);
  ASSERT_GE(sink.sent.size(), 2u);
  std::size_t records = 0;
  for (const auto& p : sink.sent) {
    // p.size is the encoded length, checked against kMdnsMaxPacket for every piece.
    EXPECT_GT(p.size, 0u);
    EXPECT_LE(p.size, kMdnsMaxPacket);
    records += p.message.answers.size();
  }
  // 600 AAAA records plus two PTRs, SRV and TXT: each record is sent once across the pieces.
  EXPECT_EQ(records, 604u);
}

// Regression: every link was told every address, with the cache-flush bit,
// so peers behind one interface resolved the host to another's addresses
// (a container bridge, a VPN tunnel) that they could not reach.
TEST_F(ResponderEngineTest, EachLinkHearsOnlyItsOwnInterfacesAddresses) {
  // Collects the addresses of A and AAAA records in section order.
  auto addressesIn = [](const std::vector<DnsRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) {
      if (r.type == dns::kTypeA || r.type == dns::kTypeAaaa) out.push_back(r.address.toString());
    }
    return out;
  };
  // A unique host question is answered at once; on wlan0 it names only 10.0.0.5.
  receive(query({question("Studio-Mac.local.", dns::kTypeAny)}), kWlanV4, "10.0.0.9");
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(addressesIn(sent[0].message.answers), (std::vector<std::string>{"10.0.0.5"}));

  // Legacy (unicast) answers and the SRV's additional records follow the same rule.
  receive(query({question("Studio._whisper._tcp.local.", dns::kTypeSrv)}), kWlanV4, "10.0.0.9", 40000);
  sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].multicast);
  EXPECT_EQ(addressesIn(sent[0].message.additionals), (std::vector<std::string>{"10.0.0.5"}));

  // When a link's interface gets a new address, it is announced there.
  engine_.start(now_);
  advance(2s);
  sink_.take();
  MdnsLink moved = kWlanV4;
  moved.addresses = {*IpAddress::parse("192.168.1.20")};
  // Only wlan0's address set changed, so only wlan0 gets an announcement, naming its new address
  // alone.
  engine_.setLinks({kEth0v4, kEth0v6, moved}, now_);
  engine_.runDue(now_);
  sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].link, moved);
  EXPECT_EQ(addressesIn(sent[0].message.answers), (std::vector<std::string>{"192.168.1.20"}));
}

}  // namespace
}  // namespace hb::net
