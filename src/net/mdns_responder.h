// Our own multicast DNS responder: the real MdnsRegistrar.
//
// Each registration gets its own pair of sockets on port 5353 (shared with
// any other responder through SO_REUSEPORT), its own protocol engine
// (MdnsResponderEngine) and one thread that receives queries and sends
// announcements and answers. No outside daemon is involved.
//
// Ownership: the responder only creates handles; a handle owns its sockets
// and thread and may outlive the responder. Threading: registerService,
// setText and shutdown may be called from any thread; setText swaps the TXT
// set whole under the handle's lock, so a query is answered with either the
// old or the new set. shutdown sends the goodbyes before it returns.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "net/mdns_registrar.h"

namespace hb::net {

class MdnsResponder final : public MdnsRegistrar {
 public:
  // `clock` defaults to the system's steady clock; it must outlive every handle.
  explicit MdnsResponder(Logger& log, Clock* clock = nullptr);

  Result<std::unique_ptr<MdnsHandle>> registerService(const ServiceRegistration& reg) override;

 private:
  Logger& log_;
  Clock& clock_;
};

}  // namespace hb::net
