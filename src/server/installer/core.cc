/*
 * Implements the platform-free install, uninstall and status commands over a Backend and a
 * Context. doInstall builds an ordered list of named steps as lambdas that share the Layout, the
 * Context and one Ids value filled by the service-user step. It runs the steps in order and prints
 * progress for each. It stops at the first failure, whose error is wrapped with the step's name.
 * The remaining functions prefix paths with the Context's root, create folders with exact modes,
 * and quote text for the shell or AppleScript so that a backend can re-run the command as root.
 */
#include "server/installer/core.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/atomic_file.h"
#include "base/strings.h"

namespace hb::installer {
namespace {

namespace fs = std::filesystem;

// The name is printed before the step runs and prefixes its error, and doInstall also matches on
// it to drop the state-dir step.
struct Step {
  std::string name;
  std::function<Status()> run;
};

// When the running executable's absolute path already equals the install target, as when the
// installed program reinstalls itself, the copy is skipped so the file is not copied onto itself.
Status copySelfToInstallDir(const Backend& backend, Context& ctx) {
  Result<std::string> self = selfExecutable(ctx);
  if (!self.ok()) return self.error();
  std::string installed = ctx.at(backend.layout().program);
  if (*self == installed) return Ok();
  return assets::copyFileMode(*self, installed, 0755);
}

// The folders the installation owns, parents first: the leaf folders and
// each of their parents inside a tree that uninstall removes. Folders that
// merely hold ours (/opt, /var/lib) are left as the system has them.
std::vector<std::string> ownFolders(const Layout& l) {
  std::vector<std::string> out;
  for (const std::string* leaf : {&l.binDir, &l.modelsDir, &l.logDir}) {
    std::vector<std::string> chain;
    // Walks from each leaf toward the root and stops at the first folder that is neither the leaf
    // nor inside a removed tree. For Linux, /opt/hushbeacon/bin gives /opt/hushbeacon/bin, then
    // /opt/hushbeacon, a removed tree, and then stops at /opt, so chain becomes [/opt/hushbeacon,
    // /opt/hushbeacon/bin].
    for (fs::path p(*leaf); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      const std::string s = p.string();
      bool inside = s == *leaf;
      for (const std::string& tree : l.removeTrees) {
        // The added "/" keeps /opt/hushbeacon2 from counting as inside /opt/hushbeacon.
        inside = inside || s == tree || s.starts_with(tree + "/");
      }
      if (!inside) break;
      chain.insert(chain.begin(), s);
    }
    for (const std::string& s : chain) {
      // On macOS both bin and models lie under the install root, which would otherwise be listed
      // twice.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

Status chmodPath(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return Error(strformat("chmod %s: %s", path.c_str(), std::strerror(errno)));
  return Ok();
}

Status writeServiceFile(const Backend& backend, Context& ctx) {
  std::string path = ctx.at(backend.layout().serviceFile);
  if (Status st = writeFileAtomic(path, backend.renderServiceFile(), 0644); !st.ok()) return st;
  return ctx.host.chown(path, 0, 0);
}

}  // namespace

std::string Context::at(const std::string& path) const {
  // Trailing slashes of the root are dropped first, so root "/stage/" and path "/opt/x" give
  // "/stage/opt/x".
  if (root.empty() || root == "/") return path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + path;
}

Status mkdirAll(const std::string& path, unsigned mode) {
  // Makes each prefix that ends before a slash or at the end. For "/a//b/", i=2 gives "/a", the
  // slashes that follow a slash are skipped, and i=5 gives "/a//b". "/" itself is never passed to
  // mkdir.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir's mode passes through the umask; a folder of ours gets `mode`.
      if (::chmod(prefix.c_str(), mode) != 0) {
        return Error(strformat("chmod %s: %s", prefix.c_str(), std::strerror(errno)));
      }
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A non-folder already holds the name, so the error reads as ENOTDIR rather than EEXIST.
    if (err == EEXIST) err = ENOTDIR;
    return Error(strformat("mkdir %s: %s", prefix.c_str(), std::strerror(err)));
  }
  return Ok();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The error_code overload keeps remove_all from throwing, and a missing path is simply nothing to
// do.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string applescriptQuote(std::string_view s) {
  std::string doubled;
  // Backslashes are doubled in a first pass so that those added for quotes are not doubled again:
  // a\b gives "a\\b", and say "hi" gives "say \"hi\"".
  for (char c : s) {
    if (c == '\\') doubled += "\\\\";
    else doubled.push_back(c);
  }
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out += "\"";
  return out;
}

Result<std::string> selfExecutable(const Context& ctx) {
  if (!ctx.selfPath.ok()) return Error::wrap("find self", ctx.selfPath.error());
  std::error_code ec;
  fs::path abs = fs::absolute(*ctx.selfPath, ec);
  if (ec) return Error(strformat("abs %s: %s", ctx.selfPath->c_str(), ec.message().c_str()));
  return abs.string();
}

Result<std::string> reexecCommand(const Context& ctx) {
  Result<std::string> self = selfExecutable(ctx);
  if (!self.ok()) return self.error();
  std::vector<std::string> quoted;
  quoted.push_back(shellQuote(*self));
  // argv[0] gives way to the absolute executable path, so the elevated copy runs this file from
  // any folder. An empty argv yields just that path.
  for (size_t i = 1; i < ctx.argv.size(); ++i) quoted.push_back(shellQuote(ctx.argv[i]));
  return join(quoted, " ");
}

Status doInstall(const Backend& backend, Context& ctx) {
  const Layout& l = backend.layout();
  // The lambdas capture this by reference: the service-user step fills it, and the chown steps
  // after it read it, so that step must stay ahead of them.
  Ids ids;
  std::vector<Step> steps = {
      {"create directories",
       [&]() -> Status {
         for (const std::string* dir : {&l.binDir, &l.modelsDir, &l.logDir}) {
           if (Status st = mkdirAll(ctx.at(*dir), 0755); !st.ok()) return st;
         }
         // Again for folders an earlier install made under a tighter umask:
         // the service account must be able to enter them.
         for (const std::string& dir : ownFolders(l)) {
           if (Status st = chmodPath(ctx.at(dir), 0755); !st.ok()) return st;
         }
         return Ok();
       }},
      {strformat("ensure service user %s", kServiceUser),
       [&]() -> Status {
         Result<Ids> r = backend.ensureServiceUser(ctx);
         if (!r.ok()) return r.error();
         ids = *r;
         return Ok();
       }},
      {"chown log dir to service user", [&]() { return ctx.host.chown(ctx.at(l.logDir), ids.uid, ids.gid); }},
      {"create state dir for service user",
       [&]() -> Status {
         // Kept by a repeated install: the key in it is what clients pinned.
         if (Status st = mkdirAll(ctx.at(l.stateDir), 0700); !st.ok()) return st;
         if (Status st = chmodPath(ctx.at(l.stateDir), 0700); !st.ok()) return st;
         return ctx.host.chown(ctx.at(l.stateDir), ids.uid, ids.gid);
       }},
      {"copy hushbeacon binary", [&]() { return copySelfToInstallDir(backend, ctx); }},
      {"extract whisper-server binary",
       [&]() { return assets::WriteWhisperServer(ctx.assets, ctx.at(l.whisperServer), 0755); }},
      {"extract base model",
       [&]() -> Status {
         // A model kept from an earlier install is made readable again.
         if (pathExists(ctx.at(l.baseModel))) return chmodPath(ctx.at(l.baseModel), 0644);
         return assets::WriteBaseModel(ctx.assets, ctx.at(l.baseModel), 0644);
       }},
      {backend.writeStepName(), [&]() { return writeServiceFile(backend, ctx); }},
      {backend.loadStepName(), [&]() { return backend.loadService(ctx); }},
  };
  // The macOS layout leaves stateDir empty, so that step is dropped by its exact name, which must
  // match the literal above.
  if (l.stateDir.empty()) {
    std::erase_if(steps, [](const Step& step) { return step.name == "create state dir for service user"; });
  }
  for (const Step& step : steps) {
    // The line is flushed before the step runs, so a slow step shows which one it is.
    ctx.out << "→ " << step.name << " ... " << std::flush;
    Status st = step.run();
    if (!st.ok()) {
      ctx.out << "FAILED\n" << std::flush;
      return Error::wrap(step.name, st.error());
    }
    ctx.out << "ok\n" << std::flush;
  }
  ctx.out << "\n"
          << "Installation complete.\n"
          << strformat(
                 "The service is running as user %s and advertising itself as _whisper._tcp "
                 "on your LAN.\n",
                 quote(kServiceUser).c_str())
          << strformat("Logs: %s\n", l.logDir.c_str()) << std::flush;
  return Ok();
}

void doUninstall(const Backend& backend, Context& ctx) {
  // removeInstallation ignores its own failures, so "Uninstalled." is always printed.
  backend.removeInstallation(ctx);
  ctx.out << "Uninstalled.\n"
          << strformat("(Logs retained at %s — remove manually if desired.)\n", backend.layout().logDir.c_str())
          << std::flush;
}

Status runInstall(const Backend& backend, Context& ctx) {
  // Without root nothing is done here: the backend re-runs the command elevated, and that run's
  // status is returned.
  if (ctx.euid != 0) return backend.reexecAsRoot(ctx);
  return doInstall(backend, ctx);
}

Status runUninstall(const Backend& backend, Context& ctx) {
  if (ctx.euid != 0) return backend.reexecAsRoot(ctx);
  doUninstall(backend, ctx);
  return Ok();
}

void runStatus(const Backend& backend, Context& ctx) {
  const Layout& l = backend.layout();
  ctx.out << strformat("install root: %s\n", l.installRoot.c_str())
          << strformat("%s%s\n", backend.statusFileLabel().c_str(), l.serviceFile.c_str())
          << (pathExists(ctx.at(l.program)) ? "binary:       installed\n" : "binary:       not installed\n")
          << (pathExists(ctx.at(l.serviceFile)) ? "daemon:       registered\n" : "daemon:       not registered\n")
          << std::flush;
  std::string state = backend.runtimeState(ctx);
  ctx.out << strformat("runtime:      %s\n", state.c_str()) << std::flush;
}

}  // namespace hb::installer
