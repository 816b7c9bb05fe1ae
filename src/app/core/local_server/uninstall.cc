#include "app/core/local_server/uninstall.h"

#include "app/core/settings/launch_at_login.h"
#include "base/files.h"

namespace hb::app {

bool Uninstall::run(UninstallEnv& env) {
  if (!env.alerts.confirm(kMessage, kInformative, kConfirmButton, kCancelButton)) return false;
  if (env.stopReactions) env.stopReactions();
  (void)env.daemon.unregisterService();
  (void)LaunchAtLogin::set(env.loginItem, false);
  const auto tree = env.removeTree ? env.removeTree : [](const std::string& p) { return hb::removeTree(p); };
  const auto file = env.removeFile ? env.removeFile : [](const std::string& p) { return hb::removeFile(p); };
  for (const std::string& folder : env.folders) {
    if (!folder.empty()) (void)tree(folder);
  }
  for (const std::string& path : env.files) {
    if (!path.empty()) (void)file(path);
  }
  env.alerts.information("HushBeacon's data was removed", removalHint(env));
  if (env.quit) env.quit();
  return true;
}

std::string Uninstall::removalHint(const UninstallEnv& env) {
  if (env.fromPackage) {
    return std::string("To remove the program itself, run this command in a terminal:\n\n    ") + kPackageCommand;
  }
  const auto slash = env.executablePath.rfind('/');
  const std::string folder = slash == std::string::npos ? env.executablePath : env.executablePath.substr(0, slash);
  return "This copy of HushBeacon was not installed from a package. To remove the program itself, delete the "
         "folder it runs from:\n\n    " +
         folder;
}

}  // namespace hb::app
