#include "app/core/local_server/daemon_controller.h"

#include <memory>

namespace hb::app {

DaemonController::~DaemonController() {
  for (TimerId id : pending_) loop_.cancel(id);
}

void DaemonController::refreshAfterDelay(std::chrono::milliseconds delay, std::function<void()> handler) {
  // The id is known only after postAfter returns; the task reads it from here.
  auto id = std::make_shared<TimerId>(0);
  *id = loop_.postAfter(delay, [this, id, handler = std::move(handler)] {
    pending_.erase(*id);
    handler();
  });
  pending_.insert(*id);
}

}  // namespace hb::app
