/*
 * Implements the key and pair commands, which read or change the server's key and paired-client
 * records in a state folder from outside the running service. Each command parses its arguments
 * with parseArgs and takes the folder from --state-dir or the CommandEnv. It then lets
 * env.actAsOwnerOf switch accounts before any file is touched, acts, and reports to out.
 * actAsOwnerOf is the real process-wide version of that switch for a root caller.
 */
#include "server/front/commands.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/key_fingerprint.h"
#include "base/strings.h"
#include "base/xdg_folders.h"
#include "server/front/server_key.h"

namespace hb::front {
namespace {

constexpr std::string_view kKeyUsage = "usage: hushbeacon key --show | --rotate [--state-dir DIR]";
constexpr std::string_view kPairUsage = "usage: hushbeacon pair [--list | --revoke NAME] [--state-dir DIR]";

struct Parsed {
  std::string action;  // the one action flag given; empty for none
  std::string value;   // --revoke's name
  std::string stateDir;
};

// Accepts the action flags in `actions` (the one in `valued` takes a value)
// and --state-dir; at most one action.
Result<Parsed> parseArgs(const std::vector<std::string>& args, std::initializer_list<std::string_view> actions,
                         std::string_view valued, std::string_view usage) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Anything else is rejected with the usage attached, including a misspelt flag or a bare
    // client name given without --revoke.
    const bool known = a == "--state-dir" || std::find(actions.begin(), actions.end(), a) != actions.end();
    if (!known) return Error(strformat("unknown argument %s; %s", quote(a).c_str(), std::string(usage).c_str()));
    // --state-dir may repeat, each one overriding the last, and never counts as the action. The
    // valued action stores its value and then falls through so that it is also recorded as the
    // action.
    if (a == "--state-dir" || a == valued) {
      if (i + 1 >= args.size()) return Error(strformat("%s needs a value; %s", a.c_str(), std::string(usage).c_str()));
      (a == "--state-dir" ? p.stateDir : p.value) = args[++i];
      if (a == "--state-dir") continue;
    }
    // A second action, even the same one repeated, fails with the bare usage.
    if (!p.action.empty()) return Error(std::string(usage));
    p.action = a;
  }
  return p;
}

std::string utcTime(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // A time that gmtime_r cannot convert prints "?" instead of failing the listing.
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char text[32];
  (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

void printKey(std::ostream& out, const std::string& fingerprint) {
  out << "key " << shortFingerprint(fingerprint) << "\n";
  out << "SHA-256 of the public key: " << fingerprint << "\n";
}

}  // namespace

Result<std::string> defaultStateDir(const std::function<const char*(const char*)>& getenv, bool root) {
  // root gets the fixed system folder without consulting the environment.
  if (root) return std::string(kSystemStateDir);
  std::optional<std::string> state = xdgFolder(getenv, XdgFolder::state);
  if (!state) return Error("no state folder: neither $XDG_STATE_HOME nor $HOME is set; name one with --state-dir");
  return *state + "/hushbeacon";
}

Status keyCommand(const std::vector<std::string>& args, std::ostream& out, const CommandEnv& env) {
  Result<Parsed> p = parseArgs(args, {"--show", "--rotate"}, "", kKeyUsage);
  if (!p.ok()) return p.error();
  // parseArgs allows no action, but key has no default, so giving none is a usage error.
  if (p->action.empty()) return Error(std::string(kKeyUsage));
  const std::string dir = p->stateDir.empty() ? env.stateDir : p->stateDir;
  if (dir.empty()) return Error("no state folder: neither $XDG_STATE_HOME nor $HOME is set; name one with --state-dir");
  // The account switch comes before the key is loaded or rotated, so a rotated key is written with
  // the rights of the folder's owner.
  if (Status st = env.actAsOwnerOf(dir); !st.ok()) return st;
  if (p->action == "--show") {
    Result<PKey> key = loadKey(dir);
    if (!key.ok()) {
      return Error::wrapAs(
          "no key to show in " + dir + " (the service makes it when it first starts): " + key.error().message(),
          key.error());
    }
    printKey(out, keyFingerprint(key->get()));
    return Ok();
  }
  // Any action other than --show can only be --rotate here, because parseArgs admits nothing else.
  Result<PKey> key = rotateKey(dir);
  if (!key.ok()) return Error::wrap("rotate key", key.error());
  out << "new ";
  printKey(out, keyFingerprint(key->get()));
  out << "Restart the service to use it; clients that pinned the old key will ask before trusting this one.\n";
  return Ok();
}

Status pairCommand(const std::vector<std::string>& args, std::ostream& out, const CommandEnv& env) {
  Result<Parsed> p = parseArgs(args, {"--list", "--revoke"}, "--revoke", kPairUsage);
  if (!p.ok()) return p.error();
  const std::string dir = p->stateDir.empty() ? env.stateDir : p->stateDir;
  if (dir.empty()) return Error("no state folder: neither $XDG_STATE_HOME nor $HOME is set; name one with --state-dir");
  if (Status st = env.actAsOwnerOf(dir); !st.ok()) return st;
  Pairing pairing(dir, env.now, env.random);
  if (p->action == "--list") {
    Result<std::vector<ClientRecord>> clients = pairing.clients();
    if (!clients.ok()) return Error::wrap("list clients", clients.error());
    if (clients->empty()) out << "no paired clients\n";
    for (const ClientRecord& c : *clients) out << c.name << "\tpaired " << utcTime(c.paired) << "\n";
    return Ok();
  }
  if (p->action == "--revoke") {
    if (Status st = pairing.revoke(p->value); !st.ok()) return st;
    out << "revoked " << p->value << "\n";
    return Ok();
  }
  // With no action, pair issues a new pairing code.
  Result<std::string> code = pairing.issueCode();
  if (!code.ok()) return code.error();
  out << "pairing code: " << *code << " (valid 5 minutes, usable once)\n";
  // A missing or unreadable key only changes the message; the code is already issued and the
  // command still succeeds.
  if (Result<PKey> key = loadKey(dir); key.ok()) {
    out << "server ";
    printKey(out, keyFingerprint(key->get()));
  } else {
    out << "server key: none yet (the service makes it when it first starts)\n";
  }
  return Ok();
}

Status actAsOwnerOf(const std::string& dir) {
  // Callers that are not root keep their own rights. A folder that cannot be stat'ed, or one that
  // root owns, leaves the process as root.
  if (::geteuid() != 0) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return Ok();
  // Supplementary groups are dropped first and the group is set before the user, because once
  // setuid gives up root the process can no longer change its groups. The switch holds for the
  // rest of the process.
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0) {
    return Error(strformat("cannot act as the owner of %s (uid %u)", dir.c_str(), static_cast<unsigned>(st.st_uid)));
  }
  return Ok();
}

}  // namespace hb::front
