// The hushbeacon commands that install, remove and report on the system
// service: `install`, `install-service`, `uninstall` and `status`.
//
// These use the real machine: the system service manager of this platform,
// real commands, the real file system at "/", standard output for progress,
// and the process's own command line when they must re-run themselves with
// administrator rights. install and uninstall need root; run by another
// user they re-execute the program through sudo (or pkexec without a
// terminal) and return the elevated copy's result.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::installer {

// Installs the service (program, whisper-server, base model, service
// account, service definition) and starts it. `args` are not used.
Status Install(const std::vector<std::string>& args);
// The same installation as Install.
Status InstallService(const std::vector<std::string>& args);
// Stops and removes everything but the logs.
Status Uninstall();
// Writes the five-line status report to `out`; needs no rights.
Status ShowStatus(std::ostream& out);

}  // namespace hb::installer
