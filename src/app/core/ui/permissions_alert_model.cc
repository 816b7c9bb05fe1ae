/*
 * Keeps the alert's rows in step with Permissions::current(). The constructor stores a first
 * status and builds the rows from it. shown() starts a repeating main-loop timer whose tick
 * rereads the status, and rebuilds the rows and calls onChange only when the status differs. The
 * tick calls onAllGranted whenever nothing is missing.
 */
#include "app/core/ui/permissions_alert_model.h"

#include <utility>

namespace hb::app {
namespace {

// Short row ids. The empty string is returned only for a value outside the four cases.
const char* idOf(Permission p) {
  switch (p) {
    case Permission::microphone: return "mic";
    case Permission::inputMonitoring: return "im";
    case Permission::accessibility: return "ax";
    case Permission::localNetwork: return "ln";
  }
  return "";
}

}  // namespace

PermissionsAlertModel::PermissionsAlertModel(Permissions& permissions, MainLoop& loop, Paster::Chord pasteChord,
                                             std::function<void()> onAllGranted)
    : permissions_(permissions),
      loop_(loop),
      chord_(pasteChord),
      onAllGranted_(std::move(onAllGranted)),
      status_(permissions.current()) {
  rebuild();
}

// The loop's timer lambda captures this, so the timer is cancelled before the model goes.
PermissionsAlertModel::~PermissionsAlertModel() { hidden(); }

void PermissionsAlertModel::shown() {
  // Cancels any running timer first, so a second shown() leaves only one poll.
  hidden();
  timer_ = loop_.every(kPollInterval, [this] { tick(); });
}

void PermissionsAlertModel::hidden() {
  if (timer_) loop_.cancel(*timer_);
  timer_.reset();
}

void PermissionsAlertModel::tick() {
  const PermissionStatus now = permissions_.current();
  if (now != status_) {
    status_ = now;
    rebuild();
    if (onChange_) onChange_();
  }
  // Last: the creator may close the window and destroy this model.
  if (now.noneMissing() && onAllGranted_) onAllGranted_();
}

void PermissionsAlertModel::rebuild() {
  missing_.clear();
  for (Permission p : kAllPermissions) {
    if (!status_.missing(p)) continue;
    MissingPerm row;
    row.id = idOf(p);
    row.label = std::string(permissionLabel(p));
    switch (p) {
      case Permission::microphone: row.blurb = "Capture your voice for transcription."; break;
      case Permission::inputMonitoring: row.blurb = "Hear the global dictation hotkey."; break;
      case Permission::accessibility:
        row.blurb = "Synthesize " + Paster::chordName(chord_) + " to paste the transcript.";
        break;
      case Permission::localNetwork: row.blurb = "Discover transcription servers on your LAN."; break;
    }
    row.grantAccessibleName = std::string(kGrantButton) + " " + row.label;
    // Captures Permissions and the capability, not the model, so the button does not reach into
    // the model.
    row.action = [&permissions = permissions_, p] { permissions.grant(p); };
    missing_.push_back(std::move(row));
  }
}

}  // namespace hb::app
