#include "app/linux/linux_permission_checks.h"

#include <cstring>

namespace hb::app {

LinuxPermissionChecks::Options LinuxPermissionChecks::fromEnvironment(const char* (*getenv)(const char*)) {
  Options o;
  if (const char* source = getenv("PULSE_SOURCE"); source && *source) o.microphone.input.source = source;
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const char* session = getenv("XDG_SESSION_TYPE");
  o.x11.waylandSession = (wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0);
  return o;
}

}  // namespace hb::app
