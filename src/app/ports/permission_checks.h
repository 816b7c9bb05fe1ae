// PermissionChecks: whether the four capabilities dictation depends on are
// there, each checked by trying it.
//
// microphone(): a capture source exists and a record stream on it opens and
// delivers audio. microphoneSource(): the capture source is still there,
// found without opening a stream (an open stream lights the desktop's
// microphone indicator, so a capability that held is re-checked this way). inputMonitoring(): the active key backend
// can receive global key events. accessibility(): the paste keystroke can be injected. localNetwork(): a multicast DNS
// socket joins its group on a usable interface and a query goes out (offline when no interface could carry
// one). Each answer says whether the capability holds and
// why, in a short sentence for the log and the permissions alert
// ("no sound server answered", "XTest is available on :0").
//
// Threading and cost: inputMonitoring() and accessibility() answer within a
// few milliseconds and are called on the main loop. microphone(),
// microphoneSource() and localNetwork() may block for up to their adapter's bound (seconds: a stream
// opens, a packet is sent) and are called on worker threads only; they may run
// at the same time as each other, but the caller never runs one of them twice
// at once. No check leaves anything open behind it.
// Ownership: owned by the application's wiring; outlives every user and every
// worker that may still be running a check.
#pragma once

#include <string>

namespace hb::app {

struct CheckResult {
  bool granted = false;
  std::string reason;  // one sentence, no trailing period; never empty from an adapter
  // Not granted, and nothing to grant either: what the capability reaches is
  // not there (no network is up for localNetwork()). Nothing refuses it, so
  // it is shown as offline and never counts as missing.
  bool offline = false;
  bool operator==(const CheckResult&) const = default;
};

class PermissionChecks {
 public:
  virtual ~PermissionChecks() = default;
  // Quick: main loop.
  virtual CheckResult inputMonitoring() = 0;
  virtual CheckResult accessibility() = 0;
  // Slow and bounded: worker threads.
  virtual CheckResult microphone() = 0;
  virtual CheckResult microphoneSource() = 0;
  virtual CheckResult localNetwork() = 0;
};

}  // namespace hb::app
