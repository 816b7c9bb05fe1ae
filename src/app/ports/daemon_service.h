// DaemonService: the registration of the local transcription server with
// whatever keeps it running (the user's service manager, or the client itself).
//
// status() is read afresh at every call (nothing is cached), cheaply enough
// for a poll every second on the main loop. registerService() makes the
// server run now and at later logins; unregisterService() stops it and
// forgets the registration. Errors are values whose message is fit to show
// to the user.
//
// Threading: main loop only. Ownership: owned by the application's wiring;
// must outlive the DaemonController that uses it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace hb::app {

// The four states a registration can be in. requiresApproval stands for a
// registration that waits for the user's consent elsewhere; it never arises
// on Linux, but the client's logic handles it.
enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound };

constexpr std::string_view describe(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::notRegistered: return "not registered";
    case ServiceStatus::enabled: return "enabled";
    case ServiceStatus::requiresApproval: return "requires approval";
    case ServiceStatus::notFound: return "not found";
  }
  return "?";
}

class DaemonService {
 public:
  virtual ~DaemonService() = default;
  virtual ServiceStatus status() = 0;
  virtual Status registerService() = 0;
  virtual Status unregisterService() = 0;
};

}  // namespace hb::app
