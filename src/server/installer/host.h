// The few system facilities the installer needs besides commands and files:
// the user database and changing a file's owner. Injected so tests can
// pretend an account exists and record ownership changes without root.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace hb::installer {

// A user record's ids as the user database reports them (text; a
// non-numeric id counts as 0 where a number is needed).
struct Account {
  std::string uid;
  std::string gid;  // primary group
};

class Host {
 public:
  virtual ~Host() = default;
  // The named user, or nullopt when the database has no such user (or
  // cannot be read).
  virtual std::optional<Account> lookupUser(const std::string& name) = 0;
  // Gives `path` (not a symlink's target) to uid/gid, retrying while
  // interrupted. Fails with "chown <path>: <system message>".
  virtual Status chown(const std::string& path, unsigned uid, unsigned gid) = 0;
};

// getpwnam_r and lchown.
std::unique_ptr<Host> makeSystemHost();

}  // namespace hb::installer
