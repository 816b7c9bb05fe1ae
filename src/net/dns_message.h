// DNS message codec, shared by the multicast DNS responder and querier.
//
// The parser sees whatever the local network sends, so it trusts nothing:
// every read is bounds-checked against the datagram, names are decoded
// iteratively with a cap on compression hops and may only point backwards,
// names are at most 255 bytes on the wire, record counts are checked against
// the bytes that remain before anything is allocated, and any error rejects
// the whole packet. The writer compresses names and can roll back a record
// that made the packet too large, so callers can split answers over packets.
//
// Pure functions and values; no I/O, no shared state, thread-compatible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/ip_address.h"

namespace hb::net {

namespace dns {
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

inline constexpr std::size_t kMaxNameLength = 255;  // wire form, including the root byte
inline constexpr int kMaxCompressionHops = 128;
inline constexpr std::size_t kHeaderSize = 12;
}  // namespace dns

// A domain name as its labels (raw bytes, may contain dots). Comparison
// ignores ASCII case, as DNS does.
struct DnsName {
  std::vector<std::string> labels;

  // Parses dotted text: "a.b.c." or "a.b.c"; "\." and "\\" escape a dot or a
  // backslash inside a label. Fails on empty labels or over-long names.
  static Result<DnsName> parse(std::string_view dotted);

  // Dotted text with a final dot, escaping dots and backslashes inside labels.
  std::string toString() const;
  // Lower-cased uncompressed wire form: a key for maps and comparisons.
  std::string key() const;
  std::size_t wireLength() const;
  bool empty() const { return labels.empty(); }
  // True when this name ends with `suffix` (label-wise, ignoring case).
  bool endsWith(const DnsName& suffix) const;

  friend bool operator==(const DnsName& a, const DnsName& b);
};

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t qclass = dns::kClassIn;  // without the top bit
  bool unicastResponse = false;          // the QU bit (top bit of the class)
};

// One resource record. The decoded fields that apply depend on `type`;
// `rdata` holds the raw data bytes for types the codec does not decode and,
// for TXT, the wire bytes of the strings.
struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = dns::kClassIn;  // without the top bit
  bool cacheFlush = false;                // the top bit of the class
  std::uint32_t ttl = 0;

  DnsName target;                                    // PTR, SRV
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> text;                     // TXT character-strings
  IpAddress address;                                 // A, AAAA
  std::vector<std::uint8_t> rdata;                   // other types; TXT wire bytes

  // Record identity for caches and known-answer lists: name, type, class and
  // the data with names uncompressed and lower-cased (not the TTL or the
  // cache-flush bit).
  std::string identity() const;
  // The uncompressed data bytes of the record.
  std::vector<std::uint8_t> canonicalRdata() const;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool isResponse() const { return (flags & dns::kFlagResponse) != 0; }
  int opcode() const { return (flags >> 11) & 0xf; }
  int rcode() const { return flags & 0xf; }
};

// Parses one datagram. Any malformation rejects the whole packet.
Result<DnsMessage> parseDnsMessage(std::span<const std::uint8_t> packet);

// TXT data for a list of strings: each string as one character-string (cut at
// 255 bytes); an empty list gives the single empty string RFC 6763 asks for.
std::vector<std::uint8_t> encodeTxt(const std::vector<std::string>& strings);
// Splits TXT wire data into its strings; fails if a length runs past the end.
Result<std::vector<std::string>> decodeTxt(std::span<const std::uint8_t> data);

// Builds a message with name compression. Records are added one at a time;
// each add reports whether it fitted within the size limit, and a record that
// did not fit leaves the message unchanged.
class DnsMessageWriter {
 public:
  DnsMessageWriter(std::uint16_t id, std::uint16_t flags, std::size_t maxSize);

  bool addQuestion(const DnsQuestion& q);
  bool addAnswer(const DnsRecord& r) { return addRecord(r, 0); }
  bool addAuthority(const DnsRecord& r) { return addRecord(r, 1); }
  bool addAdditional(const DnsRecord& r) { return addRecord(r, 2); }

  std::size_t size() const { return buf_.size(); }
  int answerCount() const { return counts_[1]; }
  int recordCount() const { return counts_[1] + counts_[2] + counts_[3]; }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }

 private:
  bool addRecord(const DnsRecord& r, int section);
  void writeName(const DnsName& name);
  void put16(std::uint16_t v);
  void put32(std::uint32_t v);
  void rollback(std::size_t mark);
  void patchCounts();

  std::size_t maxSize_;
  std::vector<std::uint8_t> buf_;
  int counts_[4] = {0, 0, 0, 0};
  // Lower-cased wire form of a name suffix -> offset where it was written.
  std::unordered_map<std::string, std::uint16_t> names_;
};

// A message in one buffer (no size limit beyond what the codec allows).
std::vector<std::uint8_t> encodeDnsMessage(const DnsMessage& m);

}  // namespace hb::net
