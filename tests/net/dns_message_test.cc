/*
 * Tests the DNS message codec used for service discovery. It checks name parsing and comparison,
 * an encode and parse round trip with name compression, TXT encoding, the size-limited writer, and
 * rejection of malformed or hostile datagrams. Helpers build the sample records and raw packets.
 * header() and concat() assemble wire bytes by hand, and pointerChain() builds compression chains
 * of a chosen length.
 */
#include "net/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hb::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The names passed in are known to be valid, so value() is taken without checking.
DnsName name(const char* s) { return DnsName::parse(s).value(); }

DnsRecord txtRecord() {
  DnsRecord r;
  r.name = name("Studio._whisper._tcp.local.");
  r.type = dns::kTypeTxt;
  r.cacheFlush = true;
  r.ttl = 3200;
  r.text = {"path=/inference", "api=whisper.cpp", "model=base.en", "version=1"};
  return r;
}

// One PTR question and answer, plus SRV, TXT, A and AAAA additionals. The names repeat, so
// compression has work to do.
DnsMessage sampleMessage() {
  DnsMessage m;
  m.id = 0x1234;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions.push_back({name("_whisper._tcp.local."), dns::kTypePtr, dns::kClassIn, true});
  DnsRecord ptr;
  ptr.name = name("_whisper._tcp.local.");
  ptr.type = dns::kTypePtr;
  ptr.ttl = 3200;
  ptr.target = name("Studio._whisper._tcp.local.");
  m.answers.push_back(ptr);
  DnsRecord srv;
  srv.name = name("Studio._whisper._tcp.local.");
  srv.type = dns::kTypeSrv;
  srv.cacheFlush = true;
  srv.ttl = 3200;
  srv.port = 8080;
  srv.target = name("Studio-Mac.local.");
  m.additionals.push_back(srv);
  m.additionals.push_back(txtRecord());
  DnsRecord a;
  // The host name is spelled in a different case than the SRV target, to show that compression
  // matches without regard to case.
  a.name = name("studio-mac.LOCAL.");
  a.type = dns::kTypeA;
  a.cacheFlush = true;
  a.ttl = 3200;
  a.address = *IpAddress::parse("192.168.1.20");
  m.additionals.push_back(a);
  DnsRecord aaaa = a;
  aaaa.type = dns::kTypeAaaa;
  aaaa.address = *IpAddress::parse("fe80::1c2b:3aff:fe4d:5e6f");
  m.additionals.push_back(aaaa);
  return m;
}

TEST(DnsName, ParsesEscapesAndComparesWithoutCase) {
  // The escaped dot stays inside the first label, giving four labels, and toString writes the
  // escape back.
  auto n = name("My\\.Box._whisper._tcp.local.");
  ASSERT_EQ(n.labels.size(), 4u);
  EXPECT_EQ(n.labels[0], "My.Box");
  EXPECT_EQ(n.toString(), "My\\.Box._whisper._tcp.local.");
  EXPECT_EQ(name("A.LOCAL"), name("a.local."));
  EXPECT_FALSE(name("a.local.") == name("b.local."));
  EXPECT_TRUE(name("x.Studio.local.").endsWith(name("studio.local")));
  // endsWith compares whole labels, so "mylocal" does not end with "local".
  EXPECT_FALSE(name("mylocal.").endsWith(name("local.")));
  EXPECT_FALSE(DnsName::parse("a..b").ok());
  // 64 characters exceeds the 63-byte label limit.
  EXPECT_FALSE(DnsName::parse(std::string(64, 'x') + ".local").ok());
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += std::string(60, 'a') + ".";
  // Five labels of 60 characters, each with a length byte, plus the final zero byte make 306
  // bytes. That is over the name limit.
  EXPECT_FALSE(DnsName::parse(longName).ok());  // 306 bytes on the wire
}

TEST(DnsCodec, RoundTripsWithCompression) {
  const DnsMessage m = sampleMessage();
  const Bytes wire = encodeDnsMessage(m);
  // The estimate counts the 12-byte header and each name in full. A question adds 4 bytes for type
  // and class. A record adds 10 bytes for type, class, TTL and data length, plus its data.
  std::size_t uncompressed = 12;
  for (const auto& q : m.questions) uncompressed += q.name.wireLength() + 4;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) uncompressed += r.name.wireLength() + 10 + r.canonicalRdata().size();
  }
  // Seven repeated names (each 18 to 29 bytes) shrink to 2-byte pointers.
  EXPECT_LT(wire.size() + 100, uncompressed);

  auto parsed = parseDnsMessage(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const DnsMessage& p = parsed.value();
  EXPECT_EQ(p.id, 0x1234);
  EXPECT_TRUE(p.isResponse());
  ASSERT_EQ(p.questions.size(), 1u);
  EXPECT_TRUE(p.questions[0].unicastResponse);
  EXPECT_EQ(p.questions[0].qclass, dns::kClassIn);
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.answers[0].target.toString(), "Studio._whisper._tcp.local.");
  // The PTR answer was built without cacheFlush, and that bit must not appear after the round
  // trip.
  EXPECT_FALSE(p.answers[0].cacheFlush);
  ASSERT_EQ(p.additionals.size(), 4u);
  EXPECT_EQ(p.additionals[0].port, 8080);
  EXPECT_EQ(p.additionals[0].target.toString(), "Studio-Mac.local.");
  EXPECT_TRUE(p.additionals[0].cacheFlush);
  EXPECT_EQ(p.additionals[1].text, txtRecord().text);
  EXPECT_EQ(p.additionals[2].address.toString(), "192.168.1.20");
  EXPECT_EQ(p.additionals[3].address.toString(), "fe80::1c2b:3aff:fe4d:5e6f");
  for (std::size_t i = 0; i < m.additionals.size(); ++i) {
    EXPECT_EQ(p.additionals[i].identity(), m.additionals[i].identity()) << i;
  }
  // The host name written in another case compressed onto the SRV target:
  // names compare without case, and the first spelling wins.
  EXPECT_EQ(p.additionals[2].name.toString(), "Studio-Mac.local.");
}

TEST(DnsCodec, TxtEncoding) {
  // An empty list is sent as one zero-length string, a single 0 byte.
  EXPECT_EQ(encodeTxt({}), Bytes{0});
  EXPECT_EQ(encodeTxt({"a=1", ""}), (Bytes{3, 'a', '=', '1', 0}));
  // A 300-byte string is cut to 255 bytes plus its length byte.
  EXPECT_EQ(encodeTxt({std::string(300, 'x')}).size(), 256u);
  // The length byte claims 4 bytes, but only 2 follow.
  EXPECT_FALSE(decodeTxt(Bytes{4, 'a', 'b'}).ok());
  EXPECT_EQ(decodeTxt(Bytes{}).value().size(), 0u);
}

TEST(DnsCodec, WriterRollsBackARecordThatDoesNotFit) {
  // The writer is capped at 60 bytes. The TXT record does not fit, so the writer is left at its
  // 12-byte header with no records.
  DnsMessageWriter w(0, dns::kFlagResponse, 60);
  DnsRecord big = txtRecord();
  EXPECT_FALSE(w.addAnswer(big));
  EXPECT_EQ(w.size(), 12u);
  EXPECT_EQ(w.recordCount(), 0);
  DnsRecord a;
  a.name = name("h.local.");
  a.type = dns::kTypeA;
  a.address = IpAddress::v4(10, 0, 0, 1);
  // After the rollback the writer still accepts a small A record, and its output parses.
  EXPECT_TRUE(w.addAnswer(a));
  auto p = parseDnsMessage(w.bytes());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->answers.size(), 1u);
}

// Hostile and broken datagrams: every one must be dropped, none may crash or
// allocate according to its claims.
struct BadPacket {
  const char* what;
  Bytes bytes;
};

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  // The id and flags are zero. The four section counts are written big-endian, high byte first.
  return Bytes{0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(qd >> 8),
               static_cast<std::uint8_t>(qd),
               static_cast<std::uint8_t>(an >> 8),
               static_cast<std::uint8_t>(an),
               static_cast<std::uint8_t>(ns >> 8),
               static_cast<std::uint8_t>(ns),
               static_cast<std::uint8_t>(ar >> 8),
               static_cast<std::uint8_t>(ar)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A question for "x." at offset 12, an answer of an unknown type whose data
// holds `n` pointers, each pointing at the one before it (the first at the
// question's name), and a second answer named by the last pointer: decoding
// that name takes n hops.
Bytes pointerChain(int n) {
  // The question "x." starts at offset 12 with type 1 and class 1, ending at offset 19.
  Bytes b = concat(header(1, 2), {1, 'x', 0, 0, 1, 0, 1});
  const std::size_t rdlen = 2 * static_cast<std::size_t>(n);
  // The first answer has the root name, type 99, class 1, TTL 10, and a data length of two bytes
  // per pointer.
  b = concat(b, {0, 0, 99, 0, 1, 0, 0, 0, 10, static_cast<std::uint8_t>(rdlen >> 8), static_cast<std::uint8_t>(rdlen)});
  std::size_t target = 12;
  for (int i = 0; i < n; ++i) {
    const std::size_t here = b.size();
    // 0xc0 marks a pointer, and the rest of the two bytes hold the offset. Each pointer targets
    // the one written before it.
    b.push_back(static_cast<std::uint8_t>(0xc0 | (target >> 8)));
    b.push_back(static_cast<std::uint8_t>(target));
    target = here;
  }
  // The last pointer is the second answer's name. It follows the chain back through every pointer
  // to "x." at offset 12.
  b.push_back(static_cast<std::uint8_t>(0xc0 | (target >> 8)));
  b.push_back(static_cast<std::uint8_t>(target));
  // The second answer is an A record: type 1, class 1, TTL 10, 4 bytes of address.
  return concat(b, {0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 1});
}

std::vector<BadPacket> badPackets() {
  std::vector<BadPacket> v;
  // The pointer at offset 12 points at itself.
  v.push_back({"self pointer", concat(header(1, 0), {0xc0, 12, 0, 1, 0, 1})});
  // The pointer at offset 12 targets offset 20, which lies ahead of it.
  v.push_back({"forward pointer", concat(header(1, 0), {0xc0, 20, 0, 1, 0, 1, 1, 'a', 0, 0, 0, 0, 0})});
  // Two names pointing at each other: 12: "a" -> ptr 17; 17: ptr 12.
  v.push_back({"pointer loop", concat(header(2, 0), {1, 'a', 0xc0, 17, 0, 0xc0, 12, 0, 1, 0, 1})});
  v.push_back({"1500-pointer chain", pointerChain(1500)});
  // The header claims the maximum number of records in every section but carries no body.
  v.push_back({"counts of 65535 in a 12-byte packet", header(65535, 65535, 65535, 65535)});
  v.push_back(
      {"65535 answers, one present", concat(header(0, 65535), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 1})});
  // The data length claims 200 bytes, but only 4 follow.
  v.push_back({"rdata length past the end", concat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 200, 10, 0, 0, 1})});
  v.push_back({"A record with 3 bytes", concat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 3, 10, 0, 0})});
  // The PTR data length is 2, but the name in it takes 5 bytes.
  v.push_back({"PTR name running past its rdata",
               concat(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 2, 3, 'a', 'b', 'c', 0})});
  v.push_back({"TXT string past its rdata", concat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 2, 5, 'a'})});
  // 0x41 has top bits 01, a label type that is neither a plain length nor a pointer.
  v.push_back({"extended label type", concat(header(1, 0), {0x41, 'a', 0, 0, 1, 0, 1})});
  v.push_back({"label past the end", concat(header(1, 0), {10, 'a', 'b'})});
  v.push_back({"pointer cut in half", concat(header(1, 0), {0xc0})});
  {
    Bytes b = header(1, 0);
    for (int i = 0; i < 5; ++i) {
      // Five 60-byte labels with their length bytes, plus the final zero byte, make a 306-byte
      // name. This is the same limit as in the parse test, now reached on the wire.
      b.push_back(60);
      b.insert(b.end(), 60, 'x');
    }
    b.insert(b.end(), {0, 0, 1, 0, 1});
    v.push_back({"name of 306 bytes", b});
  }
  // Every length from 0 to 11 is shorter than the 12-byte header.
  for (std::size_t n = 0; n < 12; ++n) {
    v.push_back({"short datagram", Bytes(n, 0)});
  }
  return v;
}

TEST(DnsCodec, DropsHostilePackets) {
  for (const auto& bad : badPackets()) {
    auto r = parseDnsMessage(bad.bytes);
    EXPECT_FALSE(r.ok()) << bad.what << " (" << bad.bytes.size() << " bytes)";
  }
}

TEST(DnsCodec, DropsEveryTruncatedPrefix) {
  const Bytes wire = encodeDnsMessage(sampleMessage());
  // The whole message parses, so each failure below comes from the missing tail alone.
  ASSERT_TRUE(parseDnsMessage(wire).ok());
  for (std::size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(parseDnsMessage(std::span(wire.data(), n)).ok()) << "prefix of " << n << " bytes";
  }
}

TEST(DnsCodec, AcceptsBackwardPointerChainsWithinTheCap) {
  auto r = parseDnsMessage(pointerChain(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->answers.size(), 2u);
  EXPECT_EQ(r->answers[1].name.toString(), "x.");
  // One hop past kMaxCompressionHops fails, while a chain of 10 parses.
  EXPECT_FALSE(parseDnsMessage(pointerChain(dns::kMaxCompressionHops + 1)).ok());
}

TEST(DnsCodec, KeepsUnknownRecordsAndOpt) {
  // An OPT pseudo-record as dig adds: root name, class = payload size 1232.
  Bytes b = concat(header(1, 0, 0, 1), {1, 'h', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1});
  // Root name, type 41, class bytes 04 d0 giving 1232, TTL 0, and no data.
  b = concat(b, {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  auto r = parseDnsMessage(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->additionals.size(), 1u);
  EXPECT_EQ(r->additionals[0].type, dns::kTypeOpt);
  // The class field is kept as the raw number rather than being checked against kClassIn.
  EXPECT_EQ(r->additionals[0].rrclass, 1232);
}

}  // namespace
}  // namespace hb::net
