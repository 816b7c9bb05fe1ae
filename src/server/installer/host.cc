/*
 * Implements Host against the live system, looking up users with getpwnam_r and changing owners
 * with lchown. The class keeps no state, and makeSystemHost returns a new instance on each call.
 */
#include "server/installer/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace hb::installer {
namespace {

class SystemHost final : public Host {
 public:
  std::optional<Account> lookupUser(const std::string& name) override {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf reports no limit (-1), 16384 bytes are used.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (;;) {
      int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
      // ERANGE means the buffer is too small, so it is doubled until it reaches 1 MiB. After that,
      // and on any other error, the user counts as absent.
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr) return std::nullopt;
      return Account{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
    }
  }

  Status chown(const std::string& path, unsigned uid, unsigned gid) override {
    while (::lchown(path.c_str(), uid, gid) != 0) {
      if (errno == EINTR) continue;
      return Error(strformat("chown %s: %s", path.c_str(), std::strerror(errno)));
    }
    return Ok();
  }
};

}  // namespace

std::unique_ptr<Host> makeSystemHost() { return std::make_unique<SystemHost>(); }

}  // namespace hb::installer
