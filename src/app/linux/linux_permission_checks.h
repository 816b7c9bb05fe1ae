// LinuxPermissionChecks: the PermissionChecks of an X11 desktop with a
// PulseAudio (or PipeWire) sound server.
//
// microphone: PulseMicrophoneCheck (a short recording from the source the
// dictation uses). inputMonitoring and accessibility: the X11 checks (XInput
// 2.1+ raw key events, XTest); in a Wayland session, the answers the wiring
// gives from the backends it chose (which one serves, or why none does). localNetwork:
// checkLocalNetwork() (a multicast DNS query goes out). Threading as the port
// says; nothing is shared between checks.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/linux/local_network_check.h"
#include "app/linux/pulse/pulse_microphone_check.h"
#include "app/linux/x11/x11_capability_checks.h"
#include "app/ports/permission_checks.h"

namespace hb::app {

class LinuxPermissionChecks final : public PermissionChecks {
 public:
  struct Options {
    PulseMicrophoneCheck::Options microphone;
    X11CheckContext x11;
    std::vector<std::string> interfaces;  // limit the local network check to these (empty: all)
    // Where the session's backends were chosen at start (Wayland), the
    // answers for key events and keystrokes, naming the backend in use.
    std::optional<CheckResult> keyEvents;
    std::optional<CheckResult> keyInjection;
  };

  // The options for this process: PULSE_SOURCE, DISPLAY, WAYLAND_DISPLAY and
  // XDG_SESSION_TYPE through `getenv`.
  static Options fromEnvironment(const char* (*getenv)(const char*));

  explicit LinuxPermissionChecks(Options options) : options_(std::move(options)), mic_(options_.microphone) {}

  CheckResult inputMonitoring() override {
    return options_.keyEvents ? *options_.keyEvents : checkX11KeyEvents(options_.x11);
  }
  CheckResult accessibility() override {
    return options_.keyInjection ? *options_.keyInjection : checkX11KeyInjection(options_.x11);
  }
  CheckResult microphone() override { return mic_.run(); }
  CheckResult microphoneSource() override { return mic_.sourceThere(); }
  CheckResult localNetwork() override { return checkLocalNetwork(options_.interfaces); }

 private:
  const Options options_;
  const PulseMicrophoneCheck mic_;
};

}  // namespace hb::app
