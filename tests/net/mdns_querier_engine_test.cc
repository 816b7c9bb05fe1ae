/*
 * Drives MdnsQuerierEngine with a hand-moved SteadyTime and a RecordingSink, feeding encoded
 * responses through handlePacket and stepping deadlines with runDue or runDeadlines, so no socket
 * or real clock is involved. The record builders make PTR, SRV, TXT and address records under
 * _whisper._tcp.local., and events() drains the engine's browse events while keeping each resolved
 * service for later checks. Tests cover query backoff, known-answer lists, found, resolved and
 * removed reporting, TTL expiry, resolution timeouts, filtering and the cache bound; the last test
 * runs the querier against a real MdnsResponderEngine through two sinks.
 */
#include "net/mdns_querier_engine.h"

#include <gtest/gtest.h>

#include "mdns_test_util.h"
#include "net/mdns_responder_engine.h"

namespace hb::net {
namespace {

using namespace std::chrono_literals;
using testing::datagram;
using testing::question;
using testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using Kind = MdnsBrowseEvent::Kind;

const MdnsLink kEth0{2, IpFamily::v4, "eth0"};

// Builds the type-to-instance PTR; unlike the other builders it leaves cacheFlush unset.
DnsRecord ptr(const char* instance, std::uint32_t ttl = 3200) {
  DnsRecord r;
  r.name = DnsName::parse("_whisper._tcp.local.").value();
  r.type = dns::kTypePtr;
  r.ttl = ttl;
  r.target = DnsName::parse(std::string(instance) + "._whisper._tcp.local.").value();
  return r;
}

// SRV, TXT and address records set cacheFlush, so a newer one replaces the cached copy instead of
// joining it.
DnsRecord srv(const char* instance, std::uint16_t port, const char* host, std::uint32_t ttl = 3200) {
  DnsRecord r;
  r.name = DnsName::parse(std::string(instance) + "._whisper._tcp.local.").value();
  r.type = dns::kTypeSrv;
  r.cacheFlush = true;
  r.ttl = ttl;
  r.port = port;
  r.target = DnsName::parse(host).value();
  return r;
}

DnsRecord txt(const char* instance, std::vector<std::string> strings, std::uint32_t ttl = 3200) {
  DnsRecord r;
  r.name = DnsName::parse(std::string(instance) + "._whisper._tcp.local.").value();
  r.type = dns::kTypeTxt;
  r.cacheFlush = true;
  r.ttl = ttl;
  r.text = std::move(strings);
  return r;
}

DnsRecord addr(const char* host, const char* ip, std::uint32_t ttl = 3200) {
  DnsRecord r;
  r.name = DnsName::parse(host).value();
  r.address = *IpAddress::parse(ip);
  r.type = r.address.family == IpFamily::v4 ? dns::kTypeA : dns::kTypeAaaa;
  r.cacheFlush = true;
  r.ttl = ttl;
  return r;
}

class QuerierEngineTest : public ::testing::Test {
 protected:
  QuerierEngineTest() : engine_("_whisper._tcp", "local.", {kEth0}, sink_) {}

  void respond(std::vector<DnsRecord> answers, std::vector<DnsRecord> additional = {}, std::uint16_t port = kMdnsPort) {
    DnsMessage m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = std::move(answers);
    m.additionals = std::move(additional);
    const Bytes wire = encodeDnsMessage(m);
    engine_.handlePacket(datagram(kEth0, wire, "10.0.0.7", port), now_);
    engine_.runDue(now_);
  }

  // Moves now_ forward by d, running each deadline that falls inside.
  void advance(Duration d) { testing::runDeadlines(engine_, now_, d); }

  // Returns (kind, instance) pairs for easy comparison and keeps the service of each resolved
  // event in resolved_.
  std::vector<std::pair<Kind, std::string>> events() {
    std::vector<std::pair<Kind, std::string>> out;
    for (auto& e : engine_.takeEvents()) {
      if (e.kind == Kind::resolved) resolved_.push_back(e.service);
      out.emplace_back(e.kind, e.instance);
    }
    return out;
  }

  RecordingSink sink_;
  MdnsQuerierEngine engine_;
  SteadyTime now_{std::chrono::hours(100)};
  std::vector<MdnsResolvedService> resolved_;
};

// Jumps straight to each next deadline; the intervals double from 1 s (1, 2, 4 ... 2048), so
// queries go out at 2^k - 1 seconds, and after 4095 the interval is capped at 3600 s, giving 7695.
TEST_F(QuerierEngineTest, BrowseQueriesBackOffFromOneSecondToAnHour) {
  engine_.start(now_);
  std::vector<double> at;
  const SteadyTime t0 = now_;
  for (int i = 0; i < 16; ++i) {
    for (const auto& p : sink_.take()) {
      ASSERT_EQ(p.message.questions.size(), 1u);
      EXPECT_EQ(p.message.questions[0].name.toString(), "_whisper._tcp.local.");
      EXPECT_EQ(p.message.questions[0].type, dns::kTypePtr);
      EXPECT_FALSE(p.message.isResponse());
      at.push_back(std::chrono::duration<double>(now_ - t0).count());
    }
    // Running only the next deadline each pass means each pass collects at most one query round.
    now_ = *engine_.nextDeadline();
    engine_.runDue(now_);
  }
  ASSERT_GE(at.size(), 14u);
  const double want[] = {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 7695};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_DOUBLE_EQ(at[i], want[i]) << i;
}

TEST_F(QuerierEngineTest, ListsKnownAnswersWithMoreThanHalfTheirTtlLeft) {
  engine_.start(now_);
  sink_.take();
  respond({ptr("Fresh"), ptr("Old", 100)});
  // Old is below half its TTL (40 < 50) and must be left out; Fresh, at 3140 of 3200, stays in the
  // list.
  advance(60s);  // Old has 40 of 100 s left, Fresh 3140 of 3200
  sink_.take();
  bool checked = false;
  // Lands exactly on the next browse query so its known-answer section can be inspected.
  advance(*engine_.nextDeadline() - now_);
  for (const auto& p : sink_.take()) {
    ASSERT_EQ(p.message.answers.size(), 1u);
    EXPECT_EQ(p.message.answers[0].target.labels[0], "Fresh");
    // The listed TTL is the remaining one: at most 3140 and still above half of 3200.
    EXPECT_LE(p.message.answers[0].ttl, 3200u - 60u);
    EXPECT_GT(p.message.answers[0].ttl, 1600u);
    checked = true;
  }
  EXPECT_TRUE(checked);
}

TEST_F(QuerierEngineTest, FindsResolvesAndRemovesAService) {
  engine_.start(now_);
  // The two address records spell the host differently, yet both are attached to the SRV target,
  // so host names match case-insensitively; s.host keeps the SRV's spelling.
  respond({ptr("Studio")}, {srv("Studio", 8080, "Studio-Mac.local."), txt("Studio", {"model=base", "rtf=3"}),
                            addr("studio-mac.local.", "10.0.0.7"), addr("Studio-Mac.local.", "fe80::1")});
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::found, "Studio"}}));
  // Every record is already cached, so resolve reports at once without a query round.
  engine_.resolve("Studio", 5s, now_);
  ASSERT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::resolved, "Studio"}}));
  const auto& s = resolved_.back();
  EXPECT_EQ(s.host, "Studio-Mac.local.");
  EXPECT_EQ(s.port, 8080);
  ASSERT_EQ(s.addresses.size(), 2u);
  EXPECT_EQ(s.addresses[0].toString(), "10.0.0.7");
  EXPECT_EQ(s.addresses[1].toString(), "fe80::1");
  EXPECT_EQ(s.txt, encodeTxt({"model=base", "rtf=3"}));

  // The same records again change nothing; a new TXT (cache-flush) is reported.
  respond({ptr("Studio")}, {txt("Studio", {"model=base", "rtf=3"})});
  // Identical records refresh the cache without producing any event.
  EXPECT_TRUE(events().empty());
  now_ += 2s;
  // The new TXT carries cache-flush, so it replaces the old one and yields a second resolved event
  // with rtf=4.
  respond({txt("Studio", {"model=base", "rtf=4"})});
  ASSERT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::resolved, "Studio"}}));
  EXPECT_EQ(resolved_.back().txt, encodeTxt({"model=base", "rtf=4"}));
  advance(2s);  // the flushed TXT leaves: no further change is reported
  EXPECT_TRUE(events().empty());

  // Goodbye: the service leaves one second later, not at once.
  respond({ptr("Studio", 0)});
  EXPECT_TRUE(events().empty());
  // A PTR with TTL 0 is kept for one more second: nothing at 999 ms, removed at exactly 1 s.
  advance(999ms);
  EXPECT_TRUE(events().empty());
  advance(1ms);
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::removed, "Studio"}}));
}

// A 10 s TTL means removal lands at exactly 10 s, not at 9.
TEST_F(QuerierEngineTest, ServicesExpireWithTheirTtl) {
  engine_.start(now_);
  respond({ptr("Short", 10)});
  EXPECT_EQ(events().size(), 1u);
  advance(9s);
  EXPECT_TRUE(events().empty());
  advance(1s);
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::removed, "Short"}}));
}

TEST_F(QuerierEngineTest, ResolutionQueriesForWhatIsMissingAndFailsAfterItsTimeout) {
  engine_.start(now_);
  respond({ptr("Studio")});
  events();
  sink_.take();
  // The PTR is cached, so the first resolution query asks only for what is missing: SRV then TXT
  // in one message.
  engine_.resolve("Studio", 5s, now_);
  auto sent = sink_.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].message.questions.size(), 2u);
  EXPECT_EQ(sent[0].message.questions[0].type, dns::kTypeSrv);
  EXPECT_EQ(sent[0].message.questions[1].type, dns::kTypeTxt);

  respond({srv("Studio", 8080, "Studio-Mac.local."), txt("Studio", {})});
  // Once SRV and TXT are cached, the next query asks for the target host's A record and no longer
  // for SRV.
  advance(1s);
  sent = sink_.take();
  bool askedForAddresses = false;
  for (const auto& p : sent) {
    for (const auto& q : p.message.questions) {
      if (q.type == dns::kTypeA) {
        askedForAddresses = true;
        EXPECT_EQ(q.name.toString(), "Studio-Mac.local.");
      }
      EXPECT_NE(q.type, dns::kTypeSrv);
    }
  }
  EXPECT_TRUE(askedForAddresses);
  // 1 s plus 3999 ms is 4999 ms into the 5 s timeout: still pending; the next millisecond reports
  // resolutionFailed.
  advance(3999ms);
  for (auto& e : events()) ADD_FAILURE() << static_cast<int>(e.first) << " " << e.second;
  advance(1ms);
  EXPECT_EQ(events(), (std::vector<std::pair<Kind, std::string>>{{Kind::resolutionFailed, "Studio"}}));
  sink_.take();
  advance(30s);  // the failed resolution neither reports nor queries again
  EXPECT_TRUE(events().empty());
  // After failure only browse PTR queries are sent, so the failed resolution left no query behind.
  for (const auto& p : sink_.take()) EXPECT_EQ(p.message.questions[0].type, dns::kTypePtr);
}

TEST_F(QuerierEngineTest, IgnoresQueriesForeignPortsAndUnrelatedRecords) {
  engine_.start(now_);
  // A response from port 40000 is ignored as not from a multicast responder.
  respond({ptr("Legacy")}, {}, 40000);  // not from port 5353
  DnsRecord other = ptr("Printer");
  other.name = DnsName::parse("_ipp._tcp.local.").value();
  // A PTR for another service type and an address for a host no SRV names are neither cached nor
  // reported.
  respond({other, addr("random.local.", "10.0.0.99")});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(engine_.cacheSize(), 0u);

  DnsMessage q;
  q.questions.push_back(question("_whisper._tcp.local.", dns::kTypePtr));
  q.answers.push_back(ptr("Known"));
  const Bytes wire = encodeDnsMessage(q);
  // A message without the response flag is a query, so its answer section is another querier's
  // known answers and is not cached.
  engine_.handlePacket(datagram(kEth0, wire), now_);
  EXPECT_TRUE(events().empty());
}

TEST_F(QuerierEngineTest, CacheStaysBoundedUnderAFlood) {
  engine_.start(now_);
  // 150 batches of 10 give 1500 distinct instances, far beyond the cache limit.
  for (int i = 0; i < 150; ++i) {
    std::vector<DnsRecord> batch;
    batch.reserve(10);
    for (int j = 0; j < 10; ++j) batch.push_back(ptr(("S" + std::to_string(i * 10 + j)).c_str()));
    respond(batch);
  }
  EXPECT_EQ(engine_.cacheSize(), MdnsQuerierEngine::kMaxCacheEntries);
  // Each instance that made it into the cache produced exactly one found event; the dropped ones
  // produced none.
  EXPECT_EQ(events().size(), MdnsQuerierEngine::kMaxCacheEntries);  // one "found" per cached service
}

TEST(QuerierAgainstResponder, BrowsesAndResolvesOurOwnResponder) {
  // The two engines wired back to back through recording sinks.
  const MdnsLink link{2, IpFamily::v4, "eth0", {*IpAddress::parse("10.0.0.5")}};
  RecordingSink toQuerier, toResponder;
  ServiceRegistration reg;
  reg.instance = "Kitchen";
  reg.serviceType = "_whisper._tcp";
  reg.domain = "local.";
  reg.port = 9000;
  reg.host = "Studio-Mac";
  reg.addresses = {"10.0.0.5"};
  reg.txt = {"path=/inference", "version=1"};
  MdnsResponderEngine responder(MdnsService::fromRegistration(reg).value(), {link}, toQuerier);
  MdnsQuerierEngine querier("_whisper._tcp", "local.", {link}, toResponder);
  SteadyTime now{std::chrono::hours(5)};
  querier.start(now);
  std::vector<MdnsBrowseEvent> events;
  // 100 steps of 10 ms cover one simulated second, enough for the responder's delayed shared
  // answers and the query round after resolve.
  for (int step = 0; step < 100; ++step) {
    for (const auto& p : toResponder.take()) {
      const Bytes wire = encodeDnsMessage(p.message);
      responder.handlePacket(datagram(link, wire, "10.0.0.6"), now);
    }
    responder.runDue(now);
    for (const auto& p : toQuerier.take()) {
      const Bytes wire = encodeDnsMessage(p.message);
      querier.handlePacket(datagram(link, wire, "10.0.0.5"), now);
    }
    querier.runDue(now);
    for (auto& e : querier.takeEvents()) {
      // Resolves each instance as soon as it is found, the way a client would.
      if (e.kind == Kind::found) querier.resolve(e.instance, 5s, now);
      events.push_back(std::move(e));
    }
    now += 10ms;
  }
  // Exactly one found and one resolved event, however many answers crossed the sinks.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::found);
  EXPECT_EQ(events[1].kind, Kind::resolved);
  EXPECT_EQ(events[1].service.host, "Studio-Mac.local.");
  EXPECT_EQ(events[1].service.port, 9000);
  EXPECT_EQ(events[1].service.txt, encodeTxt(reg.txt));
}

}  // namespace
}  // namespace hb::net
