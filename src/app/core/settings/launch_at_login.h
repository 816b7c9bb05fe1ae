// LaunchAtLogin: switches the client's start at login on and off.
//
// set(on) reads the login item's status and changes it only when needed:
// on while enabled, or off while not enabled (requiresApproval and notFound
// count as off), returns true without a call. The result is true when the
// session is in the requested state afterwards, false when the change
// failed; errors are neither shown nor logged (the caller decides).
#pragma once

#include "app/ports/login_item.h"

namespace hb::app {

struct LaunchAtLogin {
  LaunchAtLogin() = delete;
  static bool set(LoginItem& item, bool on);
};

}  // namespace hb::app
