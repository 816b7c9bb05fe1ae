// The local server as the systemd user unit net.hushbeacon.server.service,
// managed through `systemctl --user` (a CommandRunner, so tests can answer
// for a manager).
//
// When the client runs from its installed location the packaged unit
// (<prefix>/lib/systemd/user) is used as it is, unless the models live
// elsewhere than the unit says ($XDG_DATA_HOME set to another folder).
// Otherwise registering writes the unit to $XDG_CONFIG_HOME/systemd/user
// (which takes precedence over the packaged one) with this build's absolute
// paths, and unregistering removes it again. Registering then reloads the manager,
// enables the unit and starts it; unregistering disables and stops it.
//
// Status, read from the manager at every call (over D-Bus when a SystemdBus
// is given, a fraction of a millisecond; else, or when that fails, one
// `systemctl show`, a few tens of milliseconds): enabled when the unit is enabled and its file is
// where it should be, unless the unit failed (the server kept dying and the
// manager gave up restarting it): that reads as notRegistered, a stopped
// server, so that the client does not wait for it to start; notFound when
// the file is missing although the unit is enabled or packaged, or the
// manager cannot be asked; notRegistered otherwise. requiresApproval never
// arises.
//
// Threading: the caller's thread (main loop); calls block while systemctl runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/linux/systemd/systemd_bus.h"
#include "app/ports/daemon_service.h"
#include "app/ports/processes.h"

namespace hb::app {

// Where the local server's pieces are, worked out from our own executable.
struct ServerPaths {
  static constexpr const char* kUnitName = "net.hushbeacon.server.service";
  static constexpr const char* kServerVariable = "HUSHBEACON_SERVER_BIN";
  static constexpr const char* kWhisperVariable = "HUSHBEACON_WHISPER_BIN";

  std::string serverBin;      // `hushbeacon`
  std::string whisperBin;     // `whisper-server`
  std::string packagedUnit;   // <prefix>/lib/systemd/user/<unit>, when we run installed; else empty
  std::string userUnit;       // $XDG_CONFIG_HOME/systemd/user/<unit>
  std::string modelFile;      // $XDG_DATA_HOME/HushBeacon/models/active.bin
  std::string homeModelFile;  // $HOME/.local/share/HushBeacon/models/active.bin: the unit's default

  bool installed() const { return !packagedUnit.empty(); }
  // The packaged unit serves when we run installed and the models are where it looks.
  bool usePackagedUnit() const { return installed() && modelFile == homeModelFile; }

  // serverBin: $HUSHBEACON_SERVER_BIN or `hushbeacon` beside `executable`;
  // whisperBin: $HUSHBEACON_WHISPER_BIN or <exe dir>/../lib/hushbeacon/whisper-server;
  // installed when <exe dir>/../lib/systemd/user/<unit> exists.
  static ServerPaths forExecutable(const std::string& executable,
                                   const std::function<const char*(const char*)>& getenv);
};

// One ExecStart word for `path`: as it is when it needs no quoting, else in
// double quotes with backslash escapes; '%' and '$' are always doubled so that
// systemd neither expands specifiers nor variables in it.
std::string systemdExecWord(std::string_view path);

// Refuses, naming the path, a server, whisper-server or model path that holds
// a control character: systemd splits unit lines at CR and NUL as well as at
// LF, so no quoting keeps such a path inside its ExecStart line.
Status checkUnitPaths(const ServerPaths& paths);

// The unit's text: the template shared with the package, its placeholders
// @HB_SERVER_BIN@ and @HB_WHISPER_BIN@ filled with ExecStart words; the
// model's path is the template's (the user's home data folder) unless
// `paths.modelFile` lies elsewhere, in which case it is written out.
std::string serverUnitText(const ServerPaths& paths);
// The template's model argument.
inline constexpr std::string_view kUnitModelArg = "%h/.local/share/HushBeacon/models/active.bin";
// The template itself.
std::string_view serverUnitTemplate();
// Fills the placeholders of `templ` with the two words as given.
std::string fillUnitTemplate(std::string_view templ, std::string_view serverWord, std::string_view whisperWord);

class SystemdUserService final : public DaemonService {
 public:
  SystemdUserService(CommandRunner& runner, ServerPaths paths, SystemdBus* bus = nullptr)
      : runner_(runner), paths_(std::move(paths)), bus_(bus) {}

  // True when a user manager answers `systemctl --user`.
  static bool available(CommandRunner& runner);

  ServiceStatus status() override;
  Status registerService() override;
  Status unregisterService() override;

  const ServerPaths& paths() const { return paths_; }
  const std::string& unitFile() const { return paths_.usePackagedUnit() ? paths_.packagedUnit : paths_.userUnit; }

 private:
  Status systemctl(const std::vector<std::string>& args);
  struct UnitState {
    std::string fileState;    // "enabled", "disabled", ...; "" when the manager has no file for it
    std::string activeState;  // "active", "activating", "failed", ...
  };
  // Absent when the manager cannot be asked.
  std::optional<UnitState> unitState();

  CommandRunner& runner_;
  ServerPaths paths_;
  SystemdBus* bus_;
};

}  // namespace hb::app
