// Registering the DNS-SD service through avahi-daemon, over the system bus.
//
// Where avahi-daemon runs it owns multicast DNS on the machine, and above all
// the machine's own "<host>.local" address records: a second responder that
// answers for the same host name is a conflicting claim, and avahi renames
// the machine. So where avahi-daemon answers on the system bus the service is
// handed to it (an EntryGroup with our one service, avahi's own host name as
// the target) and our built-in responder stays silent.
//
// A handle keeps one private bus connection and one thread that owns it after
// registration. The thread follows the group's state (a name collision picks
// avahi's alternative name and registers again, with a log line) and the
// owner of org.freedesktop.Avahi (when avahi-daemon restarts, the service is
// registered again with the new daemon). Only the bus daemon is believed
// about that owner, and only the owner about the group: any local account can
// send a signal to our connection.
//
// Threading: registerService runs its calls on the calling thread before the
// handle's thread starts; setText and shutdown may be called from any thread
// and hand their work to the handle's thread (shutdown waits for it: the
// group is freed, so avahi sends the goodbyes, before it returns).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "net/mdns_registrar.h"

struct DBusConnection;

namespace hb::sys {

class AvahiRegistrar final : public net::MdnsRegistrar {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
  // socket) and asks avahi-daemon for its version. Fails when there is no
  // system bus or nobody owns org.freedesktop.Avahi on it; never starts
  // avahi-daemon through bus activation.
  static Result<std::unique_ptr<AvahiRegistrar>> connect(Logger& log);
  ~AvahiRegistrar() override;

  // avahi-daemon's version text, e.g. "avahi 0.8".
  const std::string& version() const { return version_; }

  // Refuses an empty instance or service type and port 0; the host name and
  // the addresses of `reg` are not used (avahi publishes its own).
  Result<std::unique_ptr<net::MdnsHandle>> registerService(const net::ServiceRegistration& reg) override;

 private:
  AvahiRegistrar(Logger& log, DBusConnection* conn, std::string version)
      : log_(log), conn_(conn), version_(std::move(version)) {}

  Logger& log_;
  DBusConnection* conn_;  // handed to the first handle; later ones open their own
  std::string version_;
};

}  // namespace hb::sys
