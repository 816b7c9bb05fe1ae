// DaemonController: the client's handle on the local server's registration.
//
// It asks the DaemonService anew for every status (the registration lives
// outside the client and survives it) and runs status refreshes after a
// delay on the main loop. Handlers passed to refreshAfterDelay must hold
// their owner weakly; a controller that goes away cancels the ones pending.
//
// Threading: main loop only. Ownership: owned by AppState; the service and
// the loop must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <set>

#include "app/ports/daemon_service.h"
#include "base/main_loop.h"

namespace hb::app {

class DaemonController {
 public:
  DaemonController(DaemonService& service, MainLoop& loop) : service_(service), loop_(loop) {}
  ~DaemonController();
  DaemonController(const DaemonController&) = delete;
  DaemonController& operator=(const DaemonController&) = delete;

  ServiceStatus status() const { return service_.status(); }
  Status registerService() { return service_.registerService(); }
  Status unregisterService() { return service_.unregisterService(); }
  // Runs `handler` once on the main loop after `delay`.
  void refreshAfterDelay(std::chrono::milliseconds delay, std::function<void()> handler);

 private:
  DaemonService& service_;
  MainLoop& loop_;
  std::set<TimerId> pending_;
};

}  // namespace hb::app
