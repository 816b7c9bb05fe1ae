// Uninstall: removes everything the client set up, after the user confirms.
//
// Steps, each failure ignored so that one never stops the next:
//  1. confirm through Alerts ("Uninstall HushBeacon?", "Uninstall" marked as
//     destructive, "Cancel"); anything but "Uninstall" changes nothing;
//  2. stopReactions(): timers and subscriptions end, so the removals below
//     trigger nothing;
//  3. the local server is unregistered (the service manager's unit file the
//     client wrote goes with it);
//  4. launch at login is switched off;
//  5. removed in this order: the state folder, the models folder, the
//     configuration folder (trees, links inside never followed), then the
//     endpoint file and the log file;
//  6. an information alert tells how to remove the program itself (the
//     package manager's command when it came from a package);
//  7. quit().
//
// Threading: the caller's thread (main loop or the command line).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ports/alerts.h"
#include "app/ports/daemon_service.h"
#include "app/ports/login_item.h"
#include "base/error.h"

namespace hb::app {

struct UninstallEnv {
  Alerts& alerts;
  DaemonService& daemon;
  LoginItem& loginItem;
  std::vector<std::string> folders;  // removed whole, in order
  std::vector<std::string> files;    // removed after the folders, in order
  // Where the program runs from, and whether a package installed it.
  std::string executablePath;
  bool fromPackage = false;
  std::function<void()> stopReactions;
  std::function<void()> quit;
  // The removals (tests record them); by default the safe removals of base/files.h.
  std::function<Status(const std::string&)> removeTree;
  std::function<Status(const std::string&)> removeFile;
};

struct Uninstall {
  Uninstall() = delete;

  static constexpr const char* kMessage = "Uninstall HushBeacon?";
  static constexpr const char* kInformative =
      "This will stop the background server, delete the downloaded model and all settings, and stop HushBeacon from "
      "starting at login. No administrator password is needed and there are no permissions to revoke. The program "
      "itself stays installed until you remove it with your package manager. You can always set HushBeacon up again "
      "later.";
  static constexpr const char* kConfirmButton = "Uninstall";
  static constexpr const char* kCancelButton = "Cancel";
  static constexpr const char* kPackageCommand = "sudo apt remove hushbeacon";

  // Runs the steps above; false when the user cancelled.
  static bool run(UninstallEnv& env);

  // The text of the closing alert (step 6).
  static std::string removalHint(const UninstallEnv& env);
};

}  // namespace hb::app
