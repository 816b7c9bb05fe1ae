#include "app/testing/fake_keys.h"

#include <algorithm>

namespace hb::app::testing {

std::optional<MonitorId> FakeKeyEventSource::addMonitor(MonitorScope scope, KeyEventKind kind, Handler handler) {
  if (refuse_) return std::nullopt;
  MonitorId id = next_++;
  monitors_[id] = Monitor{scope, kind};
  handlers_[id] = std::move(handler);
  return id;
}

void FakeKeyEventSource::removeMonitor(MonitorId id) {
  auto it = monitors_.find(id);
  if (it == monitors_.end()) return;
  it->second.removed = true;
  handlers_.erase(id);
}

bool FakeKeyEventSource::emit(MonitorScope scope, const KeyEvent& e) {
  // Snapshot the ids: handlers may add or remove monitors.
  std::vector<MonitorId> ids;
  for (const auto& [id, m] : monitors_) {
    if (!m.removed && m.scope == scope && m.kind == e.kind) ids.push_back(id);
  }
  if (scope == MonitorScope::local) std::reverse(ids.begin(), ids.end());
  for (MonitorId id : ids) {
    auto it = handlers_.find(id);
    if (it == handlers_.end()) continue;  // removed by an earlier handler
    Handler h = it->second;
    if (h(e) && scope == MonitorScope::local) return true;
  }
  return false;
}

void FakeKeyEventSource::keyDown(KeyCode code, ModifierFlags flags, bool repeat) {
  emit(MonitorScope::global, KeyEvent{KeyEventKind::keyDown, code, flags, repeat});
}

void FakeKeyEventSource::keyUp(KeyCode code, ModifierFlags flags) {
  emit(MonitorScope::global, KeyEvent{KeyEventKind::keyUp, code, flags, false});
}

void FakeKeyEventSource::flags(ModifierFlags flags) {
  emit(MonitorScope::global, KeyEvent{KeyEventKind::flagsChanged, 0, flags, false});
}

size_t FakeKeyEventSource::liveMonitors() const {
  size_t n = 0;
  for (const auto& [id, m] : monitors_) n += !m.removed;
  return n;
}

size_t FakeKeyEventSource::liveMonitors(MonitorScope scope, KeyEventKind kind) const {
  size_t n = 0;
  for (const auto& [id, m] : monitors_) n += !m.removed && m.scope == scope && m.kind == kind;
  return n;
}

}  // namespace hb::app::testing
