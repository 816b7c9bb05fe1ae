// This user's private runtime folder, where the client keeps its
// single-instance lock and sockets and the user's own local server writes its
// endpoint file: $XDG_RUNTIME_DIR/hushbeacon, or /tmp/hushbeacon-<uid> in
// sessions without XDG_RUNTIME_DIR (su, startx without a session manager,
// some forwarded X11 sessions).
//
// /tmp is shared, so another account can make the fallback folder first: a
// folder is used only when it is a real folder (not a link), owned by this
// user, with mode 0700; anything else is refused with a message that says
// what to do.
#pragma once

#include <functional>
#include <string>

#include "app/core/servers/endpoint_file.h"
#include "base/error.h"

namespace hb::app {

using Getenv = std::function<const char*(const char*)>;

// The folder's path for this environment (nothing is made or checked).
std::string runtimeFolderPath(const Getenv& getenv);
// Checks an existing folder: a folder, not a link, this user's, mode 0700.
Status checkPrivateFolder(const std::string& folder);
// Makes `folder` (mode 0700) when missing, then checks it.
Status preparePrivateFolder(const std::string& folder);
// runtimeFolderPath() made and checked.
Result<std::string> userRuntimeFolder(const Getenv& getenv);

// The desktop client's single-instance lock file in the runtime folder.
inline constexpr const char* kInstanceLockName = "instance.lock";
// True while a process holds the single-instance lock in `folder`: the
// desktop client of this user runs.
bool instanceLockHeld(const std::string& folder);

// The account of the system service, whose server writes the shared
// endpoint file (the server's installer makes it).
inline constexpr const char* kServiceAccount = "_hushbeacon";

// The endpoint file of this user's own local server: "endpoint" in the
// runtime folder.
std::string userEndpointFile(const Getenv& getenv);
// Where the client learns the local server's address: this user's own file
// (when its folder passes checkPrivateFolder), else the system service's
// shared file; believed when this user, root or the service account owns it.
EndpointFile::Source localEndpointSource(const Getenv& getenv);

}  // namespace hb::app
