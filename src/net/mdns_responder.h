// Our own multicast DNS responder: the real MdnsRegistrar.
//
// Each registration gets its own transport (by default a pair of sockets on
// port 5353, shared with any other responder through SO_REUSEPORT), its own
// protocol engine (MdnsResponderEngine) and one thread that receives queries,
// sends announcements and answers, and every 10 s rescans the interfaces so
// that one that comes up later is joined and announced on. No outside daemon
// is involved.
//
// Ownership: the responder only creates handles; a handle owns its transport
// and thread and may outlive the responder (not the logger or the clock).
// Threading: registerService, setText and shutdown may be called from any
// thread; setText swaps the TXT set whole under the handle's lock, so a query
// is answered with either the old or the new set. shutdown sends the goodbyes
// before it returns.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "net/mdns_registrar.h"
#include "net/mdns_transport.h"

namespace hb::net {

inline constexpr Duration kMdnsRescanInterval = std::chrono::seconds(10);

class MdnsResponder final : public MdnsRegistrar {
 public:
  // `clock` defaults to the system's steady clock and `transports` to the
  // Linux sockets (MdnsSocket); both must outlive every handle.
  explicit MdnsResponder(Logger& log, Clock* clock = nullptr, MdnsTransportFactory transports = {});

  Result<std::unique_ptr<MdnsHandle>> registerService(const ServiceRegistration& reg) override;

 private:
  Logger& log_;
  Clock& clock_;
  MdnsTransportFactory transports_;
};

}  // namespace hb::net
