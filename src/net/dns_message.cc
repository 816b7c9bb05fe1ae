/*
 * Encodes and decodes DNS messages for multicast DNS. Parsing runs a bounds-checked Reader over
 * the datagram: the header first, then the counts checked against the bytes left, then the
 * questions and the three record sections. A, AAAA, PTR, SRV and TXT data are decoded, and other
 * types are kept raw. DnsName compares labels while ignoring ASCII case, and its key form drives
 * both record identity and the writer's compression table. DnsMessageWriter appends entries in
 * section order, points names at suffixes already written, and undoes any addition that overflows
 * its limit, rewriting the header counts after each success.
 */
#include "net/dns_message.h"

#include <algorithm>

#include "base/strings.h"

namespace hb::net {
namespace {

// Only ASCII A-Z are folded; every other byte, including those above 127, is kept as it is.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool labelEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

void appendLowerLabel(std::string& out, std::string_view label) {
  // The length prefix keeps label boundaries in the key: ["ab","c"] and ["a","bc"] give different
  // keys.
  out.push_back(static_cast<char>(label.size()));
  for (char c : label) out.push_back(lowerAscii(c));
}

// Reads a datagram front to back; every read is checked against its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : d_(data) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return d_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    v = d_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    // Big-endian, as on the wire: the bytes 0x01 0xbb give 443.
    v = static_cast<std::uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = (std::uint32_t{d_[pos_]} << 24) | (std::uint32_t{d_[pos_ + 1]} << 16) | (std::uint32_t{d_[pos_ + 2]} << 8) |
        std::uint32_t{d_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return false;
    out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Decodes a possibly compressed name starting at the current position,
  // leaving the position after the name's in-place bytes. Iterative: every
  // pointer must lead strictly before the previous jump target (so no loop
  // can form), hops are capped, and the name may not exceed 255 bytes.
  bool name(DnsName& out) {
    out.labels.clear();
    std::size_t p = pos_;
    std::size_t limit = pos_;  // pointers must target bytes before this
    std::size_t wire = 1;      // the root byte
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (p >= d_.size()) return false;
      const std::uint8_t len = d_[p];
      // Top bits 11 mark a pointer whose 14-bit offset comes from the low six bits and the next
      // byte; for example, 0xc0 0x0c points to offset 12, just past the header.
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= d_.size()) return false;
        const std::size_t target = (std::size_t{len & 0x3fu} << 8) | d_[p + 1];
        // A first pointer must land before the name began, and later ones before the previous
        // target; for example, a name at 40 pointing to 20 may then only point below 20.
        if (target >= limit || target >= p) return false;
        if (++hops > dns::kMaxCompressionHops) return false;
        // Only the first jump sets where reading resumes, two bytes after that pointer; later hops
        // leave it alone.
        if (!jumped) pos_ = p + 2;
        jumped = true;
        limit = target;
        p = target;
        continue;
      }
      if ((len & 0xc0) != 0) return false;  // extended label types are not used on the wire
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return true;
      }
      if (p + 1 + len > d_.size()) return false;
      // wire counts the uncompressed length, so a name assembled through pointers is held to 255
      // bytes just like one written in full.
      wire += 1 + std::size_t{len};
      if (wire > dns::kMaxNameLength) return false;
      out.labels.emplace_back(reinterpret_cast<const char*>(d_.data() + p + 1), len);
      p += 1 + std::size_t{len};
    }
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

bool parseQuestion(Reader& r, DnsQuestion& q) {
  std::uint16_t cls = 0;
  if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
  // The class's top bit is the unicast-response flag: 0x8001 gives class 1 with the flag set.
  // Records split their class the same way for cache-flush.
  q.unicastResponse = (cls & 0x8000) != 0;
  q.qclass = cls & 0x7fff;
  return true;
}

bool parseRecord(Reader& r, DnsRecord& rr) {
  std::uint16_t cls = 0, rdlen = 0;
  if (!r.name(rr.name) || !r.u16(rr.type) || !r.u16(cls) || !r.u32(rr.ttl) || !r.u16(rdlen)) return false;
  if (rr.type == dns::kTypeOpt) {
    rr.rrclass = cls;  // the sender's payload size, not a class
  } else {
    rr.cacheFlush = (cls & 0x8000) != 0;
    rr.rrclass = cls & 0x7fff;
  }
  // This check keeps end within the datagram. PTR and SRV must finish exactly at end, so a target
  // name shorter or longer than rdlen rejects the packet.
  if (r.remaining() < rdlen) return false;
  const std::size_t end = r.pos() + rdlen;
  std::span<const std::uint8_t> raw;
  switch (rr.type) {
    case dns::kTypeA:
    case dns::kTypeAaaa: {
      const std::size_t want = rr.type == dns::kTypeA ? 4 : 16;
      if (rdlen != want || !r.bytes(want, raw)) return false;
      rr.address.family = rr.type == dns::kTypeA ? IpFamily::v4 : IpFamily::v6;
      std::copy(raw.begin(), raw.end(), rr.address.bytes.begin());
      return true;
    }
    case dns::kTypePtr:
      if (!r.name(rr.target)) return false;
      return r.pos() == end;
    case dns::kTypeSrv:
      if (!r.u16(rr.priority) || !r.u16(rr.weight) || !r.u16(rr.port) || !r.name(rr.target)) return false;
      return r.pos() == end;
    case dns::kTypeTxt: {
      if (!r.bytes(rdlen, raw)) return false;
      auto strings = decodeTxt(raw);
      if (!strings.ok()) return false;
      rr.text = std::move(strings.value());
      rr.rdata.assign(raw.begin(), raw.end());
      return true;
    }
    default:
      if (!r.bytes(rdlen, raw)) return false;
      rr.rdata.assign(raw.begin(), raw.end());
      return true;
  }
}

void appendName(std::vector<std::uint8_t>& out, const DnsName& n, bool lower) {
  for (const auto& l : n.labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    for (char c : l) out.push_back(static_cast<std::uint8_t>(lower ? lowerAscii(c) : c));
  }
  out.push_back(0);
}

void append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// ---- DnsName ----

Result<DnsName> DnsName::parse(std::string_view dotted) {
  DnsName n;
  // Empty text and "." both give the root, a name with no labels.
  if (dotted == "." || dotted.empty()) return n;
  std::string label;
  bool escape = false;
  auto finish = [&]() -> bool {
    // Empty labels come from ".." or a leading dot; labels over 63 bytes are rejected.
    if (label.empty() || label.size() > 63) return false;
    n.labels.push_back(std::move(label));
    label.clear();
    return true;
  };
  for (std::size_t i = 0; i < dotted.size(); ++i) {
    const char c = dotted[i];
    if (escape) {
      label.push_back(c);
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '.') {
      if (!finish()) return Error(strformat("bad name %s", quote(dotted).c_str()));
    } else {
      label.push_back(c);
    }
  }
  if (escape) return Error(strformat("bad name %s", quote(dotted).c_str()));
  // A trailing dot leaves the label empty with nothing left to finish, so "a.b." and "a.b" parse
  // the same.
  if (!label.empty() && !finish()) return Error(strformat("bad name %s", quote(dotted).c_str()));
  if (n.wireLength() > dns::kMaxNameLength) return Error(strformat("name too long: %s", quote(dotted).c_str()));
  return n;
}

std::string DnsName::toString() const {
  if (labels.empty()) return ".";
  std::string s;
  for (const auto& l : labels) {
    for (char c : l) {
      // Escaping lets parse read the output back: the label "a.b" prints as "a\.b.".
      if (c == '.' || c == '\\') s.push_back('\\');
      s.push_back(c);
    }
    s.push_back('.');
  }
  return s;
}

std::string DnsName::key() const {
  std::string k;
  for (const auto& l : labels) appendLowerLabel(k, l);
  // The trailing zero is the root byte, so the key is exactly the lower-cased uncompressed wire
  // form.
  k.push_back('\0');
  return k;
}

std::size_t DnsName::wireLength() const {
  std::size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

bool DnsName::endsWith(const DnsName& suffix) const {
  if (suffix.labels.size() > labels.size()) return false;
  const std::size_t off = labels.size() - suffix.labels.size();
  for (std::size_t i = 0; i < suffix.labels.size(); ++i) {
    if (!labelEqual(labels[off + i], suffix.labels[i])) return false;
  }
  return true;
}

// Equal label counts plus a full suffix match means every label matches, ignoring case.
bool operator==(const DnsName& a, const DnsName& b) { return a.labels.size() == b.labels.size() && a.endsWith(b); }

// ---- DnsRecord ----

std::vector<std::uint8_t> DnsRecord::canonicalRdata() const {
  std::vector<std::uint8_t> out;
  switch (type) {
    case dns::kTypeA:
    case dns::kTypeAaaa:
      out.assign(address.bytes.begin(), address.bytes.begin() + (type == dns::kTypeA ? 4 : 16));
      break;
    case dns::kTypePtr: appendName(out, target, true); break;
    case dns::kTypeSrv:
      append16(out, priority);
      append16(out, weight);
      append16(out, port);
      appendName(out, target, true);
      break;
    case dns::kTypeTxt: out = encodeTxt(text); break;
    default: out = rdata;
  }
  return out;
}

// The parts need no separators: the key is made of length-prefixed labels ending in a zero byte,
// and the type and class are fixed width.
std::string DnsRecord::identity() const {
  std::string id = name.key();
  id.push_back(static_cast<char>(type >> 8));
  id.push_back(static_cast<char>(type));
  id.push_back(static_cast<char>(rrclass >> 8));
  id.push_back(static_cast<char>(rrclass));
  const auto data = canonicalRdata();
  id.append(data.begin(), data.end());
  return id;
}

// ---- TXT ----

std::vector<std::uint8_t> encodeTxt(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  if (strings.empty()) {
    out.push_back(0);
    return out;
  }
  for (const auto& s : strings) {
    // A character-string holds at most 255 bytes; never split a character.
    const std::size_t n = utf8Prefix(s, 255).size();
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

Result<std::vector<std::string>> decodeTxt(std::span<const std::uint8_t> data) {
  std::vector<std::string> out;
  std::size_t p = 0;
  // Empty data gives an empty list, while a single 0x00 byte gives one empty string.
  while (p < data.size()) {
    const std::size_t n = data[p];
    if (p + 1 + n > data.size()) return Error("TXT string runs past the end");
    out.emplace_back(reinterpret_cast<const char*>(data.data() + p + 1), n);
    p += 1 + n;
  }
  return out;
}

// ---- parsing ----

Result<DnsMessage> parseDnsMessage(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  DnsMessage m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return Error("short header");
  }
  // A question takes at least 5 bytes and a record at least 11: counts that
  // the datagram cannot hold are rejected before anything is allocated.
  const std::size_t least = std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11;
  if (least > r.remaining()) return Error("record counts exceed the datagram");
  m.questions.reserve(qd);
  // Parsing stops at the first bad entry; bytes after the last counted record are ignored.
  for (int i = 0; i < qd; ++i) {
    DnsQuestion q;
    if (!parseQuestion(r, q)) return Error(strformat("bad question %d", i));
    m.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  const std::uint16_t counts[3] = {an, ns, ar};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s]);
    for (int i = 0; i < counts[s]; ++i) {
      DnsRecord rr;
      if (!parseRecord(r, rr)) return Error(strformat("bad record %d in section %d", i, s + 1));
      sections[s]->push_back(std::move(rr));
    }
  }
  return m;
}

// ---- writing ----

DnsMessageWriter::DnsMessageWriter(std::uint16_t id, std::uint16_t flags, std::size_t maxSize) : maxSize_(maxSize) {
  // The twelve header bytes start zeroed; patchCounts fills the count fields at bytes 4 to 11.
  buf_.resize(dns::kHeaderSize, 0);
  buf_[0] = static_cast<std::uint8_t>(id >> 8);
  buf_[1] = static_cast<std::uint8_t>(id);
  buf_[2] = static_cast<std::uint8_t>(flags >> 8);
  buf_[3] = static_cast<std::uint8_t>(flags);
}

void DnsMessageWriter::put16(std::uint16_t v) { append16(buf_, v); }

void DnsMessageWriter::put32(std::uint32_t v) {
  put16(static_cast<std::uint16_t>(v >> 16));
  put16(static_cast<std::uint16_t>(v));
}

void DnsMessageWriter::writeName(const DnsName& name) {
  const std::size_t n = name.labels.size();
  // Suffix keys from the root up: keys[i] is the lower-cased wire form of labels[i..].
  std::vector<std::string> keys(n + 1);
  keys[n] = std::string(1, '\0');
  for (std::size_t i = n; i-- > 0;) {
    std::string k;
    appendLowerLabel(k, name.labels[i]);
    keys[i] = k + keys[i + 1];
  }
  // This loop walks from the full name toward the root. The longest suffix already written becomes
  // a pointer that ends the name, and each label written before it is recorded for later names.
  // Example: after "a.local.", writing "b.local." emits the label b and then a pointer to
  // "local.".
  for (std::size_t i = 0; i < n; ++i) {
    auto it = names_.find(keys[i]);
    if (it != names_.end()) {
      put16(static_cast<std::uint16_t>(0xc000 | it->second));
      return;
    }
    // Pointers hold only 14 bits, so a suffix at offset 0x3fff or beyond is written but not
    // recorded.
    if (buf_.size() < 0x3fff) names_.emplace(keys[i], static_cast<std::uint16_t>(buf_.size()));
    buf_.push_back(static_cast<std::uint8_t>(name.labels[i].size()));
    buf_.insert(buf_.end(), name.labels[i].begin(), name.labels[i].end());
  }
  buf_.push_back(0);
}

// Truncating alone would leave table entries pointing past the buffer; entries at or after the
// mark are dropped so that later names never point into discarded bytes.
void DnsMessageWriter::rollback(std::size_t mark) {
  buf_.resize(mark);
  for (auto it = names_.begin(); it != names_.end();) {
    if (it->second >= mark) {
      it = names_.erase(it);
    } else {
      ++it;
    }
  }
}

void DnsMessageWriter::patchCounts() {
  for (int i = 0; i < 4; ++i) {
    buf_[4 + 2 * i] = static_cast<std::uint8_t>(counts_[i] >> 8);
    buf_[5 + 2 * i] = static_cast<std::uint8_t>(counts_[i]);
  }
}

bool DnsMessageWriter::addQuestion(const DnsQuestion& q) {
  // Questions must come before every record, and no count may exceed the 16-bit header field.
  if (counts_[1] + counts_[2] + counts_[3] > 0 || counts_[0] == 0xffff) return false;
  const std::size_t mark = buf_.size();
  writeName(q.name);
  put16(q.type);
  put16(static_cast<std::uint16_t>((q.qclass & 0x7fff) | (q.unicastResponse ? 0x8000 : 0)));
  if (buf_.size() > maxSize_) {
    rollback(mark);
    return false;
  }
  ++counts_[0];
  patchCounts();
  return true;
}

bool DnsMessageWriter::addRecord(const DnsRecord& r, int section) {
  // counts_[0] holds the questions, so answers, authorities and additionals use indexes 1, 2 and
  // 3.
  const int idx = section + 1;
  for (int later = idx + 1; later < 4; ++later) {
    if (counts_[later] > 0) return false;  // sections are written in order
  }
  if (counts_[idx] == 0xffff) return false;
  const std::size_t mark = buf_.size();
  writeName(r.name);
  put16(r.type);
  if (r.type == dns::kTypeOpt) {
    put16(r.rrclass);
  } else {
    put16(static_cast<std::uint16_t>((r.rrclass & 0x7fff) | (r.cacheFlush ? 0x8000 : 0)));
  }
  put32(r.ttl);
  const std::size_t lenAt = buf_.size();
  // This is a placeholder for the data length, filled in once the data, with any compressed names,
  // has been written.
  put16(0);
  switch (r.type) {
    case dns::kTypeA: buf_.insert(buf_.end(), r.address.bytes.begin(), r.address.bytes.begin() + 4); break;
    case dns::kTypeAaaa: buf_.insert(buf_.end(), r.address.bytes.begin(), r.address.bytes.end()); break;
    case dns::kTypePtr: writeName(r.target); break;
    case dns::kTypeSrv:
      put16(r.priority);
      put16(r.weight);
      put16(r.port);
      writeName(r.target);  // RFC 6762 allows compression here
      break;
    case dns::kTypeTxt: {
      const auto data = encodeTxt(r.text);
      buf_.insert(buf_.end(), data.begin(), data.end());
      break;
    }
    default: buf_.insert(buf_.end(), r.rdata.begin(), r.rdata.end());
  }
  const std::size_t rdlen = buf_.size() - lenAt - 2;
  // An oversized buffer or an rdata length the 16-bit field cannot hold undoes the whole record,
  // including the names it registered.
  if (buf_.size() > maxSize_ || rdlen > 0xffff) {
    rollback(mark);
    return false;
  }
  buf_[lenAt] = static_cast<std::uint8_t>(rdlen >> 8);
  buf_[lenAt + 1] = static_cast<std::uint8_t>(rdlen);
  ++counts_[idx];
  patchCounts();
  return true;
}

std::vector<std::uint8_t> encodeDnsMessage(const DnsMessage& m) {
  // With a 65535-byte limit, entries that do not fit are left out and the rest are still written.
  DnsMessageWriter w(m.id, m.flags, 65535);
  for (const auto& q : m.questions) w.addQuestion(q);
  for (const auto& r : m.answers) w.addAnswer(r);
  for (const auto& r : m.authorities) w.addAuthority(r);
  for (const auto& r : m.additionals) w.addAdditional(r);
  return w.bytes();
}

}  // namespace hb::net
