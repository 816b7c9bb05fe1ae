// Permissions: whether dictation's four capabilities hold, as the shell, the
// permissions alert and the first-run wizard read them, and what "Grant" does
// for each.
//
// On this platform nothing is granted by a dialog: each capability is
// checked by trying it (PermissionChecks). The two quick checks (key events,
// keystroke injection) run inside current() on the main loop. The two slow
// ones (a record stream, a multicast query) run on the worker Executor and
// post their answers back; current() gives their last known values and never
// waits for them. A slow check is due when it has no answer yet, its last
// answer was not "granted" (so a fix is seen at the next poll), or
// `grantedRecheck` has passed since it last started (a query every poll
// would chatter on the network); current() starts the due ones. A slow check
// is never started while one of it is running. A microphone that worked is
// re-checked by looking its source up only: a capture stream opened every
// minute would light the desktop's microphone indicator. Until a slow check
// first answers, its capability reads as missing.
//
// Three reads, by how often their caller runs: current() runs both quick
// checks every time (for a window the user is looking at: the permissions
// alert, the first-run step); refreshDue() runs a quick check only when it
// is due by the same rule as a slow one (the shell's idle poll: an X
// connection per quick check every few seconds costs the idle program for
// nothing); known() checks nothing and gives the last answers (every
// animation frame of the status icon).
//
// The local network has a third state besides granted and missing: offline
// (no network is up). Nothing refuses it and there is nothing to grant, so an
// offline local network is never counted as missing: it raises no alert, no
// warning icon and holds back no first-run step (PermissionStatus::missing).
//
// grant() is the "Grant" button: the microphone opens the first known sound
// settings program found in PATH, else explains the reason with what to
// check; input monitoring, accessibility and the local network explain the
// reason and the fix. requestMissing() checks again at once every slow
// capability its argument marks missing (the user has been told what to fix;
// this is how the program "asks"), and asks nothing when all four hold.
//
// Threading: main loop only; worker tasks touch nothing but the port and post
// their answers. Ownership: the checks, actions, loop and executor outlive
// this object; answers arriving after it is gone are dropped.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/grant_actions.h"
#include "app/ports/permission_checks.h"
#include "base/main_loop.h"

namespace hb::app {

enum class Permission { microphone, inputMonitoring, accessibility, localNetwork };

// In the order every list of them uses.
inline constexpr std::array<Permission, 4> kAllPermissions{Permission::microphone, Permission::inputMonitoring,
                                                           Permission::accessibility, Permission::localNetwork};

// "Microphone", "Input Monitoring", "Accessibility", "Local Network".
std::string_view permissionLabel(Permission p);

struct PermissionStatus {
  bool microphone = false;
  bool inputMonitoring = false;
  bool accessibility = false;
  bool localNetwork = false;
  // The local network is not granted because no network is up.
  bool localNetworkOffline = false;

  bool operator==(const PermissionStatus&) const = default;
  bool allGranted() const { return microphone && inputMonitoring && accessibility && localNetwork; }
  bool granted(Permission p) const;
  void set(Permission p, bool granted);
  // Not granted for want of something absent, not for a refusal.
  bool offline(Permission p) const { return p == Permission::localNetwork && !localNetwork && localNetworkOffline; }
  // Not granted, and something the user can grant: what the alert, the
  // warning icon and the first-run step ask for.
  bool missing(Permission p) const { return !granted(p) && !offline(p); }
  bool noneMissing() const;
};

// One line for logs: "all" when every capability holds, else "missing A,B",
// "offline Local Network", or both joined by "; " (labels as above).
std::string describePermissions(const PermissionStatus& status);

class Permissions {
 public:
  struct Options {
    // How long a check that found its capability present rests before
    // current() repeats it.
    std::chrono::milliseconds grantedRecheck{std::chrono::seconds(60)};
    // A Wayland session: "Grant" names what to enable there (a portal, a
    // compositor key binding) instead of the X server's extensions.
    bool wayland = false;
  };

  // Programs tried, in order, by the microphone's "Grant": argv, the first
  // element looked up in PATH.
  static const std::vector<std::vector<std::string>>& soundSettingsPrograms();

  Permissions(PermissionChecks& checks, GrantActions& actions, MainLoop& loop, Executor& worker);
  Permissions(PermissionChecks& checks, GrantActions& actions, MainLoop& loop, Executor& worker, Options options);
  ~Permissions();
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  // The quick checks now, the due slow ones started; then the status.
  PermissionStatus current();
  // Only the due checks, quick or slow (see above); then the status.
  PermissionStatus refreshDue();
  // The status from the last answers; checks nothing.
  PermissionStatus known() const;
  // The last answer for `p` (the quick ones as of the latest current()).
  CheckResult last(Permission p) const;
  void requestMissing(const PermissionStatus& status);
  void grant(Permission p);

  // True once every check answered at least once.
  bool settled() const;
  // Runs `done` on the main loop once settled() holds (posted at once when
  // it already does), starting the checks not yet made. Gives the launch a
  // status worth deciding on.
  void whenSettled(std::function<void()> done);

 private:
  struct State;
  // `recheck`: a periodic check of a capability that held (the microphone is
  // then only looked for).
  void startSlow(Permission p, bool recheck = false);
  // `quickAlways`: run the quick checks whether due or not.
  PermissionStatus read(bool quickAlways);

  PermissionChecks& checks_;
  GrantActions& actions_;
  Executor& worker_;
  std::shared_ptr<State> state_;
};

}  // namespace hb::app
