/*
 * Reports each capability check (microphone, input monitoring, accessibility, local network) as
 * granted, offline or missing, with its reason. The exit code is 0 when every check is granted or
 * offline, and 1 when any check is missing.
 */
#include "app/core/cli/commands.h"

#include "app/core/shell/permissions.h"

namespace hb::app::cli {

int permissionsCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  if (args.size() != 1) return usage(env, "permissions takes no arguments");
  if (!env.permissions) return fail(env, "the capability checks are not available in this build");
  PermissionChecks& checks = *env.permissions;
  bool all = true;
  for (Permission p : kAllPermissions) {
    CheckResult r;
    switch (p) {
      case Permission::microphone: r = checks.microphone(); break;
      case Permission::inputMonitoring: r = checks.inputMonitoring(); break;
      case Permission::accessibility: r = checks.accessibility(); break;
      case Permission::localNetwork: r = checks.localNetwork(); break;
    }
    // Offline is no refusal: it is reported, and fails nothing.
    const bool offline = !r.granted && r.offline;
    // all stays true only while each check so far was granted or offline.
    all = all && (r.granted || offline);
    env.out << permissionLabel(p) << ": "
            << (r.granted ? "granted"
                : offline ? "offline"
                          : "missing")
            << " (" << r.reason << ")\n";
  }
  return all ? 0 : 1;
}

}  // namespace hb::app::cli
