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

// Makes the choice at the first registration, not at start: a run that fails
// before it advertises anything neither touches the bus nor logs a choice.
// Threading: registerService from one thread at a time.
class LazyRegistrar final : public net::MdnsRegistrar {
 public:
  explicit LazyRegistrar(Logger& log) : log_(log) {}
  Result<std::unique_ptr<net::MdnsHandle>> registerService(const net::ServiceRegistration& reg) override {
    if (!chosen_) chosen_ = chooseRegistrar(log_);
    return chosen_->registerService(reg);
  }

 private:
  Logger& log_;
  std::unique_ptr<net::MdnsRegistrar> chosen_;
};

}  // namespace hb::sys
