/*
 * Finds, creates and vets this user's private runtime folder, and builds from it the list of
 * endpoint files the client reads. runtimeFolderPath only computes the path. preparePrivateFolder
 * creates the folder with mode 0700 when it is absent, then always passes it to
 * checkPrivateFolder, which refuses links, non-folders, other owners and any group or other
 * permission bits. userRuntimeFolder chains the two. localEndpointSource reuses the same check to
 * decide whether the user's own endpoint file is listed ahead of the shared default path.
 */
#include "app/linux/xdg/runtime_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/xdg_folders.h"

namespace hb::app {
namespace {

// Puts the folder and the reason first, then fixed advice, e.g. "/tmp/hushbeacon-1000 is not a
// folder: HushBeacon keeps private files there...".
std::string refusal(const std::string& folder, const std::string& why) {
  return folder + " " + why +
         ": HushBeacon keeps private files there and will not use it. Remove it (as its owner or root), or start "
         "HushBeacon in a session that sets XDG_RUNTIME_DIR (a desktop login does)";
}

}  // namespace

std::string runtimeFolderPath(const Getenv& getenv) {
  if (auto base = xdgFolder(getenv, XdgFolder::runtime)) return *base + "/hushbeacon";
  return strformat("/tmp/hushbeacon-%u", static_cast<unsigned>(::getuid()));
}

Status checkPrivateFolder(const std::string& folder) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is examined itself instead of its target; without
  // it the link test below could never fire.
  if (::lstat(folder.c_str(), &st) != 0) return Error(strformat("%s: %s", folder.c_str(), std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return Error(refusal(folder, "is not a folder but a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return Error(refusal(folder, "is not a folder"));
  if (st.st_uid != ::getuid()) {
    return Error(refusal(folder, strformat("belongs to uid %u, not to this user (uid %u)",
                                           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::getuid()))));
  }
  // 077 keeps only the group and other bits: mode 0755 leaves 055 and is refused, while 0700
  // leaves 0 and passes. The message prints mode & 07777, so special bits show as well.
  if ((st.st_mode & 077) != 0) {
    return Error(refusal(folder, strformat("is open to other users (mode %04o), where it must be 0700",
                                           static_cast<unsigned>(st.st_mode & 07777))));
  }
  return Ok();
}

Status preparePrivateFolder(const std::string& folder) {
  // EEXIST is tolerated so that an existing folder, possibly made by another account, still goes
  // through the full check below instead of being accepted.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(strformat("create %s: %s", folder.c_str(), std::strerror(errno)));
  }
  return checkPrivateFolder(folder);
}

Result<std::string> userRuntimeFolder(const Getenv& getenv) {
  std::string folder = runtimeFolderPath(getenv);
  if (Status ready = preparePrivateFolder(folder); !ready.ok()) return ready.error();
  return folder;
}

bool instanceLockHeld(const std::string& folder) {
  const std::string path = folder + "/" + kInstanceLockName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Counts as held only when the shared lock is refused with EWOULDBLOCK, i.e. another process
  // holds it exclusively; success or any other error means not held. O_NOFOLLOW makes a link at
  // the lock path fail to open, which reads as not held.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string userEndpointFile(const Getenv& getenv) { return runtimeFolderPath(getenv) + "/endpoint"; }

EndpointFile::Source localEndpointSource(const Getenv& getenv) {
  // Trusted owners of an endpoint file: this user and root (uid 0); the service account is added
  // below only when it exists.
  std::vector<unsigned> trusted{static_cast<unsigned>(::getuid()), 0u};
  // getpwnam_r: the readers may run on any thread.
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A failed lookup (an error such as a too-small buffer, or no such account) leaves the service
  // account untrusted rather than failing.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(kServiceAccount, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    trusted.push_back(static_cast<unsigned>(found->pw_uid));
  }
  std::vector<std::string> paths;
  const std::string own = runtimeFolderPath(getenv);
  // A folder another account made (or opened up) could hold a file that is
  // not our server's: the user's path is left out then.
  if (checkPrivateFolder(own).ok()) paths.push_back(own + "/endpoint");
  // The shared default path is always listed, after the user's own file when that one is present.
  paths.emplace_back(EndpointFile::kDefaultPath);
  return {std::move(paths), std::move(trusted)};
}

}  // namespace hb::app
