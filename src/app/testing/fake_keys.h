// A KeyEventSource for tests: the test types keys with emit(), which runs the
// handlers of the matching monitors, global ones in the order they were
// installed, local ones newest first (as the port asks).
// Records every monitor ever added (scope, kind, removed or not) and can
// refuse new monitors, as a platform without permission would.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "app/ports/key_event_source.h"

namespace hb::app::testing {

class FakeKeyEventSource final : public KeyEventSource {
 public:
  struct Monitor {
    MonitorScope scope;
    KeyEventKind kind;
    bool removed = false;
  };

  std::optional<MonitorId> addMonitor(MonitorScope scope, KeyEventKind kind, Handler handler) override;
  void removeMonitor(MonitorId id) override;

  // Delivers `e` to the live monitors of `scope` and its kind. Returns true
  // when a local handler swallowed it (later local handlers then do not see it).
  bool emit(MonitorScope scope, const KeyEvent& e);
  // Conveniences: global events.
  void keyDown(KeyCode code, ModifierFlags flags, bool repeat = false);
  void keyUp(KeyCode code, ModifierFlags flags);
  void flags(ModifierFlags flags);

  void refuseMonitors(bool refuse) { refuse_ = refuse; }
  size_t liveMonitors() const;
  size_t liveMonitors(MonitorScope scope, KeyEventKind kind) const;
  const std::map<MonitorId, Monitor>& monitors() const { return monitors_; }

 private:
  std::map<MonitorId, Monitor> monitors_;
  std::map<MonitorId, Handler> handlers_;
  MonitorId next_ = 1;
  bool refuse_ = false;
};

}  // namespace hb::app::testing
