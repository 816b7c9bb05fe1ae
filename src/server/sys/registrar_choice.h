// Which multicast DNS registrar a serve run uses, chosen once at start.
#pragma once

#include <memory>

#include "base/log.h"
#include "net/mdns_registrar.h"

namespace hb::sys {

// avahi-daemon when it answers on the system bus (it owns multicast DNS on
// such a machine, and a second responder answering for the host name would
// make it rename the machine); else the built-in responder (headless boxes,
// containers). Logs one line naming the choice.
std::unique_ptr<net::MdnsRegistrar> chooseRegistrar(Logger& log);

}  // namespace hb::sys
