// LoginItem: whether the desktop session starts the client when the user logs in.
//
// status() is read afresh at every call. registerItem() and unregisterItem()
// change the session's own record (an autostart entry on Linux) and report
// failures as values.
//
// Threading: main loop (or the command line's one thread). Ownership: owned by
// the application's wiring.
#pragma once

#include "app/ports/daemon_service.h"
#include "base/error.h"

namespace hb::app {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual ServiceStatus status() = 0;
  virtual Status registerItem() = 0;
  virtual Status unregisterItem() = 0;
};

}  // namespace hb::app
