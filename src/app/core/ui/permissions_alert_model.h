// PermissionsAlertModel: the permissions alert, a small window listing the
// missing capabilities with a "Grant" button each, that hands back to its
// creator once none is missing.
//
// The rows follow `status`, one per missing capability in the fixed order
// microphone, input monitoring, accessibility, local network; each row's
// action is Permissions::grant() of its capability. An offline local network
// is not missing (nothing can be granted for it) and has no row. `status`
// starts as Permissions::current() at construction. While the window is shown
// the model polls every second on the main loop: a status that differs from
// the stored one replaces it and rebuilds the rows (and only then is onChange
// called, for the view to redraw); a status with nothing missing calls onAllGranted,
// at every tick while it stays so (the creator closes the window). hidden()
// stops the poll; shown() starts it afresh.
//
// Threading: main loop only. onAllGranted may destroy the model.
// Ownership: Permissions and the loop outlive the model; the model cancels its
// timer when it goes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dictation/paster.h"
#include "app/core/shell/permissions.h"
#include "base/main_loop.h"

namespace hb::app {

struct MissingPerm {
  std::string id;                   // "mic", "im", "ax", "ln"
  std::string label;                // "Microphone"
  std::string blurb;                // what the capability is for
  std::string grantAccessibleName;  // "Grant Microphone", for screen readers
  std::function<void()> action;     // the "Grant" button
};

class PermissionsAlertModel {
 public:
  static constexpr const char* kWindowTitle = "HushBeacon needs permissions";
  static constexpr const char* kTitle = "HushBeacon needs your permission";
  static constexpr const char* kSubtitle = "Grant each item below to dictate again.";
  static constexpr const char* kGrantButton = "Grant";
  // The icon beside each row, by symbol name.
  static constexpr const char* kRowSymbol = "exclamationmark.triangle.fill";
  static constexpr int kContentWidth = 460;
  static constexpr int kContentHeight = 300;
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  // `pasteChord` names the paste keystroke in the accessibility row.
  PermissionsAlertModel(Permissions& permissions, MainLoop& loop, Paster::Chord pasteChord,
                        std::function<void()> onAllGranted);
  ~PermissionsAlertModel();
  PermissionsAlertModel(const PermissionsAlertModel&) = delete;
  PermissionsAlertModel& operator=(const PermissionsAlertModel&) = delete;

  // The window appeared / went away (closed or hidden).
  void shown();
  void hidden();
  bool polling() const { return timer_.has_value(); }

  const PermissionStatus& status() const { return status_; }
  const std::vector<MissingPerm>& missing() const { return missing_; }
  // Called after the rows were rebuilt.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void tick();
  void rebuild();

  Permissions& permissions_;
  MainLoop& loop_;
  const Paster::Chord chord_;
  std::function<void()> onAllGranted_;
  std::function<void()> onChange_;
  PermissionStatus status_;
  std::vector<MissingPerm> missing_;
  std::optional<TimerId> timer_;
};

}  // namespace hb::app
