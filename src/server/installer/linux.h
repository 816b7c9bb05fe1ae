// The Linux backend: systemd. Program and whisper-server in
// /opt/hushbeacon/bin, the base model in /var/lib/hushbeacon/models, logs in
// /var/log/hushbeacon, a system account made with groupadd/useradd, the unit
// net.hushbeacon.server.service in /etc/systemd/system, systemctl to enable,
// start, stop and query it, and sudo (pkexec without a terminal) to elevate.
#pragma once

#include <string>
#include <string_view>

#include "server/installer/core.h"

namespace hb::installer {

inline constexpr const char* kSystemdUnit = "net.hushbeacon.server.service";

class LinuxBackend final : public Backend {
 public:
  // `prefix` is put in front of every path of the layout (empty for the
  // real system); it exists so the rendered unit can be checked by systemd's
  // own tools against files that really exist.
  explicit LinuxBackend(std::string_view prefix = "");
  const Layout& layout() const override { return layout_; }
  std::string statusFileLabel() const override { return "unit:         "; }
  std::string writeStepName() const override { return "write system service unit"; }
  std::string loadStepName() const override { return "enable and start system service"; }
  Result<Ids> ensureServiceUser(Context& ctx) const override;
  std::string renderServiceFile() const override;
  Status loadService(Context& ctx) const override;
  void removeInstallation(Context& ctx) const override;
  std::string runtimeState(Context& ctx) const override;
  Status reexecAsRoot(Context& ctx) const override;

 private:
  Layout layout_;
};

// The runtime value from "systemctl show -p LoadState,ActiveState,SubState":
// "not loaded" unless LoadState is "loaded"; then "<ActiveState> (<SubState>)",
// or "unknown" when ActiveState is missing.
std::string extractSystemdState(std::string_view output);

// The shell command the elevated copy runs: the working directory is kept
// (pkexec would start in root's home) and the side-file variables are handed
// on (sudo and pkexec clear the environment), then the command line as
// reexecCommand builds it.
Result<std::string> linuxReexecCommand(const Context& ctx);

}  // namespace hb::installer
