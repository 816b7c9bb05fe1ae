// The macOS backend: folders under /Library, a hidden service account made
// with dscl (ids 250..449), a LaunchDaemon property list, launchctl
// bootout/bootstrap/print, and elevation through osascript's
// "do shell script ... with administrator privileges".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/installer/core.h"

namespace hb::installer {

inline constexpr unsigned kServiceUIDMin = 250;  // included
inline constexpr unsigned kServiceUIDMax = 450;  // excluded

class DarwinBackend final : public Backend {
 public:
  DarwinBackend();
  const Layout& layout() const override { return layout_; }
  std::string statusFileLabel() const override { return "plist:        "; }
  std::string writeStepName() const override { return "write LaunchDaemon plist"; }
  std::string loadStepName() const override { return "load LaunchDaemon"; }
  Result<Ids> ensureServiceUser(Context& ctx) const override;
  std::string renderServiceFile() const override;
  Status loadService(Context& ctx) const override;
  void removeInstallation(Context& ctx) const override;
  std::string runtimeState(Context& ctx) const override;
  Status reexecAsRoot(Context& ctx) const override;

 private:
  Layout layout_;
};

// The user ids in use, sorted, from "dscl . -list /Users UniqueID".
Result<std::vector<long long>> listUIDs(CommandRunner& runner);
// The first id in [250, 450) that listUIDs does not report.
Result<unsigned> pickFreeServiceUID(CommandRunner& runner);
// The value of the first "state = ..." line of "launchctl print", or "unknown".
std::string extractLaunchctlState(std::string_view output);
// Runs each command with combined output; stops at the first failure with
// "<command line>: <error>: <output>".
Status runAll(CommandRunner& runner, const std::vector<std::vector<std::string>>& cmds);

}  // namespace hb::installer
