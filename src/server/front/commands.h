// The `key` and `pair` commands of hushbeacon: they work on the state folder
// that a serve run reads, from another process.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/front/pairing.h"

namespace hb::front {

// The system service's state folder (made by the installer, owned by the
// service's account). Kept apart from the models, which are root's.
inline constexpr const char* kSystemStateDir = "/var/lib/hushbeacon/server";

// The state folder when none is named: the system service's for root (who
// runs these commands with sudo), else $XDG_STATE_HOME/hushbeacon.
Result<std::string> defaultStateDir(const std::function<const char*(const char*)>& getenv, bool root);

struct CommandEnv {
  std::string stateDir;  // used unless --state-dir names another
  WallClock now;
  RandomBytes random;
  // Called with the state folder before it is touched: the program drops
  // root's rights there for those of the folder's owner, so that the files it
  // writes belong to the service that reads them.
  std::function<Status(const std::string& dir)> actAsOwnerOf;
};

// key --show | --rotate  [--state-dir DIR]
Status keyCommand(const std::vector<std::string>& args, std::ostream& out, const CommandEnv& env);
// pair [--list | --revoke NAME] [--state-dir DIR]
Status pairCommand(const std::vector<std::string>& args, std::ostream& out, const CommandEnv& env);

// The real actAsOwnerOf: nothing unless running as root and the folder
// belongs to another account.
Status actAsOwnerOf(const std::string& dir);

}  // namespace hb::front
