/*
 * Changes the login item only when its status differs from the requested state.
 */
#include "app/core/settings/launch_at_login.h"

namespace hb::app {

bool LaunchAtLogin::set(LoginItem& item, bool on) {
  const bool enabled = item.status() == ServiceStatus::enabled;
  if (on == enabled) return true;
  return on ? item.registerItem().ok() : item.unregisterItem().ok();
}

}  // namespace hb::app
