// Registering a DNS-SD service on multicast DNS.
//
// The serve run talks to the responder only through these two interfaces, so
// its tests can record what it asked for. The real implementations are our
// own MdnsResponder (mdns_responder.h) and, where avahi-daemon runs, the
// server's AvahiRegistrar (server/sys/avahi_registrar.h), which leaves the
// host name and the addresses to avahi.
//
// Ownership: registerService returns a handle owned by the caller; the records
// stay on the network until shutdown() is called (or the handle is destroyed,
// which shuts it down). Threading: setText may be called from any thread while
// the responder answers queries on its own threads; the new TXT set replaces
// the old one whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::net {

struct ServiceRegistration {
  std::string instance;     // "Studio-Mac"
  std::string serviceType;  // "_whisper._tcp"
  std::string domain;       // "local."
  std::uint16_t port = 0;
  std::string host;                     // "Studio-Mac"; the domain is appended when missing
  std::vector<std::string> addresses;   // textual IPv4/IPv6 addresses, A and AAAA records
  std::vector<std::string> txt;         // "key=value" strings, in order
  std::vector<std::string> interfaces;  // names; empty means every up, multicast-capable one
};

class MdnsHandle {
 public:
  virtual ~MdnsHandle() = default;
  // Replaces the TXT strings and announces the new TXT record once, with the
  // cache-flush bit, on every interface.
  virtual void setText(std::vector<std::string> txt) = 0;
  // Sends goodbyes (TTL 0) for every record and stops answering. Blocks until
  // the goodbyes were sent. Idempotent.
  virtual void shutdown() = 0;
};

class MdnsRegistrar {
 public:
  virtual ~MdnsRegistrar() = default;
  // Refuses an empty instance, service type or host, port 0, an address that
  // does not parse, or no interface on which the multicast group could be joined.
  virtual Result<std::unique_ptr<MdnsHandle>> registerService(const ServiceRegistration& reg) = 0;
};

}  // namespace hb::net
