/*
 * Picks the multicast DNS registrar once: avahi-daemon when connect succeeds, else the built-in
 * responder, logging which one.
 */
#include "sys/registrar_choice.h"

#include "net/mdns_responder.h"
#include "sys/avahi_registrar.h"

namespace hb::sys {

std::unique_ptr<net::MdnsRegistrar> chooseRegistrar(Logger& log) {
  auto avahi = AvahiRegistrar::connect(log);
  if (avahi.ok()) {
    log.printf("hushbeacon: mDNS through avahi-daemon (%s) on the system bus", (*avahi)->version().c_str());
    return std::move(avahi.value());
  }
  // The logged reason is avahi's connect error, such as no system bus.
  log.printf("hushbeacon: mDNS through the built-in responder (%s)", avahi.error().message().c_str());
  return std::make_unique<net::MdnsResponder>(log);
}

}  // namespace hb::sys
