/*
 * Keeps the resolved servers of the current search, fed by the platform's found, resolved, failed
 * and removed events. A found instance waits in pending until its resolution, failure or removal
 * takes it out. Each resolution with a usable port becomes an Entry through entryFor, which
 * decodes the TXT record into optional fields. Every change of the entries is reported through
 * onChange with the whole list. start() clears both lists and reports the empty one before the
 * platform searches again.
 */
#include "app/core/servers/mdns_browser.h"

#include <algorithm>

#include "app/core/text/text.h"
#include "base/key_fingerprint.h"

namespace hb::app {

// Name "Studio", host "studio.local" and port 8080 give "Studio|studio.local:8080". The same
// instance on a new port therefore makes a second entry.
std::string MDNSBrowser::Entry::id() const { return name + "|" + host + ":" + std::to_string(port); }

MDNSBrowser::MDNSBrowser(ServiceBrowser& platform) : platform_(platform) {}

MDNSBrowser::~MDNSBrowser() { platform_.stop(); }

Status MDNSBrowser::start() {
  // Resolutions of the earlier search end with the platform's restart below.
  pending_.clear();
  entries_.clear();
  // onChange is told even when the entries were already empty.
  changed();
  return platform_.start(kServiceType, kDomain, *this);
}

void MDNSBrowser::stop() {
  platform_.stop();
  // Entries are untouched, so onChange is not called here.
  pending_.clear();
}

void MDNSBrowser::changed() {
  if (onChange) onChange(entries_);
}

// std::erase removes every copy, so an instance found twice leaves pending at its first resolution
// or failure.
void MDNSBrowser::dropPending(const std::string& instance) { std::erase(pending_, instance); }

void MDNSBrowser::serviceFound(const std::string& instance) {
  pending_.push_back(instance);
  platform_.resolve(instance, kResolveTimeout);
}

void MDNSBrowser::serviceResolved(const BrowsedService& service) {
  auto entry = entryFor(service);
  if (!entry) return;  // no usable port: the instance stays pending
  const std::string id = entry->id();
  // An entry with the same id is replaced and moved to the end, which keeps the list ordered most
  // recent last.
  std::erase_if(entries_, [&](const Entry& e) { return e.id() == id; });
  entries_.push_back(std::move(*entry));
  changed();
  dropPending(service.instance);
}

void MDNSBrowser::resolutionFailed(const std::string& instance) { dropPending(instance); }

void MDNSBrowser::serviceRemoved(const std::string& instance) {
  // Every entry of that name goes, whatever its host or port, and onChange is told even when none
  // matched.
  std::erase_if(entries_, [&](const Entry& e) { return e.name == instance; });
  dropPending(instance);
  changed();
}

std::optional<MDNSBrowser::Entry> MDNSBrowser::entryFor(const BrowsedService& service) {
  if (service.port < 1) return std::nullopt;
  Entry e;
  e.name = service.instance;
  e.host = service.host;
  // "studio.local." becomes "studio.local".
  if (!e.host.empty() && e.host.back() == '.') e.host.pop_back();
  // An empty host falls back to the instance name.
  if (service.host.empty()) e.host = service.instance;
  e.port = service.port;
  // Undecodable TXT data leaves every TXT field at its default, and the entry is still returned.
  if (!service.txt.empty()) {
    if (auto dict = decodeTXT(service.txt)) {
      e.rtf = parseRTF(parseTXT("rtf", *dict));
      e.model = parseTXT("model", *dict);
      e.cpu = parseTXT("cpu", *dict);
      // Only "1" after trimming turns TLS on; "true" leaves it off.
      e.tls = parseTXT("tls", *dict) == "1";
      if (auto pk = parseTXT("pk", *dict); pk && isKeyFingerprint(*pk)) e.pk = std::move(pk);
      e.pairing = parseTXT("auth", *dict) == "pair";
      e.queue = parseQueue(parseTXT("queue", *dict));
      e.gpu = parseTXT("gpu", *dict);
    }
  }
  return e;
}

std::optional<std::string> MDNSBrowser::parseTXT(std::string_view key, const TXTDictionary& dict) {
  if (dict.empty()) return std::nullopt;
  auto it = dict.find(std::string(key));
  if (it == dict.end() || !isValidUTF8(it->second)) return std::nullopt;
  std::string_view v = trimSpacesAndTabs(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<MDNSBrowser::TXTDictionary> MDNSBrowser::decodeTXT(std::span<const std::uint8_t> data) {
  TXTDictionary dict;
  std::size_t i = 0;
  while (i < data.size()) {
    // Each string starts with one length byte. For example, 05 followed by "rtf=9" gives "rtf=9".
    // Comparing against data.size() - i cannot overflow, because i is at most the size here.
    const std::size_t len = data[i++];
    if (len > data.size() - i) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(data.data() + i), len);
    i += len;
    const std::size_t eq = s.find('=');
    std::string_view key = s.substr(0, eq);
    // This skips zero-length strings and strings such as "=x" that have an empty key.
    if (key.empty()) continue;
    // A bare "tls" is stored with an empty value, which parseTXT then reports as absent.
    std::string value = eq == std::string_view::npos ? std::string() : std::string(s.substr(eq + 1));
    dict.emplace(std::string(key), std::move(value));  // keeps the first of a repeated key
  }
  return dict;
}

std::optional<double> MDNSBrowser::parseRTF(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseFiniteDouble(*text);
}

}  // namespace hb::app

namespace hb::app {

std::optional<std::int64_t> MDNSBrowser::parseQueue(const std::optional<std::string>& text) {
  // A server never holds more than this; a larger figure is noise.
  constexpr std::int64_t kMaxQueue = 1000000;
  // The seven-character cap keeps n far from overflow before the range check. Leading zeros are
  // accepted, so "007" gives 7.
  if (!text || text->empty() || text->size() > 7) return std::nullopt;
  std::int64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kMaxQueue) return std::nullopt;
  return n;
}

}  // namespace hb::app
