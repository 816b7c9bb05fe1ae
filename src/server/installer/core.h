// The installer's platform-free core: the install steps, uninstallation and
// the status report, over a Backend that knows one service manager, and a
// Context that carries everything taken from the machine (command runner,
// user database, file-system root, output stream, effective user id,
// command line, executable path, side-file search).
//
// The steps always run in the same order and print "→ <step> ... ok" lines;
// the first failing step prints "FAILED" and ends the installation with
// "<step>: <cause>". Nothing done before a failure is undone; a new install
// repeats every step, and each copes with its own earlier result.
//
// All paths in a Layout are absolute paths of the target system; the
// Context's root is put in front of them for every file operation, so the
// same steps can fill a staged folder.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/assets/assets.h"
#include "server/installer/command_runner.h"
#include "server/installer/host.h"

namespace hb::installer {

inline constexpr const char* kServiceUser = "_hushbeacon";
inline constexpr const char* kServiceRealName = "HushBeacon Service";
inline constexpr const char* kServiceLabel = "net.hushbeacon.server";

struct Layout {
  std::string installRoot;
  std::string binDir;
  std::string program;        // the installed hushbeacon
  std::string whisperServer;  // the installed whisper-server
  std::string modelsDir;
  std::string baseModel;
  std::string logDir;
  std::string stdoutLog;
  std::string stderrLog;
  std::string serviceFile;  // property list or unit file
  // The service's own folder (its key, its paired clients), private to the
  // service account; empty where the backend keeps none.
  std::string stateDir;
  // Trees removed by uninstall (install root and, where apart, the models).
  std::vector<std::string> removeTrees;
};

struct Context {
  CommandRunner& runner;
  Host& host;
  std::ostream& out;
  // "/" on a real system; a staged folder in tests.
  std::string root;
  unsigned euid = 0;
  // The command line the process was started with (program name first),
  // handed unchanged to the elevated copy.
  std::vector<std::string> argv;
  // The running executable's path, or why the platform cannot tell it.
  Result<std::string> selfPath{std::string()};
  // Where the side files are found.
  assets::Environment assets;
  // Whether a terminal is there to ask for a password (Linux elevation).
  bool hasTerminal = false;
  // Waits between looks at a starting service; unset means really sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;

  // `path` of the target system inside the root.
  std::string at(const std::string& path) const;
};

struct Ids {
  unsigned uid = 0;
  unsigned gid = 0;
};

// One service manager: its folders, account tools, service definition,
// loading, removal, runtime query and elevation.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const Layout& layout() const = 0;
  // Label of the service-file line in the status report, padded to 14.
  virtual std::string statusFileLabel() const = 0;
  virtual std::string writeStepName() const = 0;
  virtual std::string loadStepName() const = 0;

  virtual Result<Ids> ensureServiceUser(Context& ctx) const = 0;
  // The service definition's text.
  virtual std::string renderServiceFile() const = 0;
  virtual Status loadService(Context& ctx) const = 0;
  // Stops the service and removes all but the logs; ignores every failure.
  virtual void removeInstallation(Context& ctx) const = 0;
  // The value of the status report's "runtime:" line.
  virtual std::string runtimeState(Context& ctx) const = 0;
  // Runs the same command line again as root and returns its result.
  virtual Status reexecAsRoot(Context& ctx) const = 0;
};

// install / install-service: elevates when not root, otherwise doInstall.
Status runInstall(const Backend& backend, Context& ctx);
// uninstall: elevates when not root, otherwise doUninstall.
Status runUninstall(const Backend& backend, Context& ctx);
// status: the five lines; never fails.
void runStatus(const Backend& backend, Context& ctx);

Status doInstall(const Backend& backend, Context& ctx);
void doUninstall(const Backend& backend, Context& ctx);

// Single-quoted for /bin/sh: ' becomes '\'' inside.
std::string shellQuote(std::string_view s);
// A double-quoted AppleScript string: backslashes doubled, then \" for ".
std::string applescriptQuote(std::string_view s);

// The running executable's absolute path ("find self: ..." when unknown).
Result<std::string> selfExecutable(const Context& ctx);
// The shell command that re-runs this command line: every argument
// shell-quoted, the first replaced by the executable's absolute path.
Result<std::string> reexecCommand(const Context& ctx);

// Creates `path` and missing parents with `mode`, set explicitly whatever the
// umask (existing folders are fine and keep theirs).
Status mkdirAll(const std::string& path, unsigned mode);
bool pathExists(const std::string& path);
// Removes a file or a whole tree, never following symlinks; ignores errors.
void removeAll(const std::string& path);

}  // namespace hb::installer
