// Permissions: whether dictation's four capabilities hold, as the shell, the
// permissions alert and the first-run wizard read them, and what "Grant" does
// for each.
//
// On this platform nothing is granted by a dialog: each capability is
// checked by trying it (PermissionChecks). The two quick checks (key events,
// keystroke injection) run inside current() on the main loop. The two slow
// ones (a record stream, a multicast query) run on the worker Executor and
// post their answers back; current() gives their last known values and never
// waits for them. current() starts a slow check again when none of it is
// running and either its last answer was "missing" (so a fix is seen at the
// next poll) or `grantedRecheck` has passed since it last started (a query
// every poll would chatter on the network). A microphone that worked is
// re-checked by looking its source up only: a capture stream opened every
// minute would light the desktop's microphone indicator. A check in flight is
// never started a second time. Until a slow check first answers, its
// capability reads as missing.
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

  bool operator==(const PermissionStatus&) const = default;
  bool allGranted() const { return microphone && inputMonitoring && accessibility && localNetwork; }
  bool granted(Permission p) const;
  void set(Permission p, bool granted);
};

class Permissions {
 public:
  struct Options {
    // How long a slow check that found its capability present rests before
    // current() repeats it.
    std::chrono::milliseconds grantedRecheck{std::chrono::seconds(60)};
  };

  // Programs tried, in order, by the microphone's "Grant": argv, the first
  // element looked up in PATH.
  static const std::vector<std::vector<std::string>>& soundSettingsPrograms();

  Permissions(PermissionChecks& checks, GrantActions& actions, MainLoop& loop, Executor& worker);
  Permissions(PermissionChecks& checks, GrantActions& actions, MainLoop& loop, Executor& worker, Options options);
  ~Permissions();
  Permissions(const Permissions&) = delete;
  Permissions& operator=(const Permissions&) = delete;

  PermissionStatus current();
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

  PermissionChecks& checks_;
  GrantActions& actions_;
  Executor& worker_;
  std::shared_ptr<State> state_;
};

}  // namespace hb::app
