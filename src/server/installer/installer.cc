// The real wiring: the Linux backend, real processes, the root "/".
#include "server/installer/installer.h"

#include <unistd.h>

#include <iostream>

#include "base/atomic_file.h"
#include "server/installer/core.h"
#include "server/installer/linux.h"

namespace hb::installer {
namespace {

// The command line exactly as the process was started.
std::vector<std::string> processArgv() {
  // /proc/self/cmdline ends each argument with a NUL, so "hb\0install\0" gives {"hb", "install"}.
  // When it cannot be read, the list is empty.
  std::vector<std::string> argv;
  Result<std::string> raw = readFile("/proc/self/cmdline", 1u << 20);
  if (!raw.ok()) return argv;
  size_t start = 0;
  const std::string& s = *raw;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    argv.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// Members are built in declaration order, so runner and host exist before ctx takes references to
// them.
struct RealWiring {
  std::unique_ptr<CommandRunner> runner = makeProcessRunner();
  std::unique_ptr<Host> host = makeSystemHost();
  LinuxBackend backend;
  Context ctx;

  // The positional fields follow Context's field order. sleep stays empty, so waits really sleep.
  explicit RealWiring(std::ostream& out)
      : ctx{*runner,
            *host,
            out,
            "/",
            static_cast<unsigned>(::geteuid()),
            processArgv(),
            std::string(),
            assets::processEnvironment(),
            ::isatty(STDIN_FILENO) == 1} {
    // An empty executable path becomes an error held in selfPath, which install reports as "find
    // self: ..." when it needs the executable.
    if (ctx.assets.executablePath.empty()) {
      ctx.selfPath = Error("readlink /proc/self/exe: cannot tell the executable's path");
    } else {
      ctx.selfPath = ctx.assets.executablePath;
    }
  }
};

}  // namespace

Status Install(const std::vector<std::string>& /*args*/) {
  RealWiring w(std::cout);
  return runInstall(w.backend, w.ctx);
}

Status InstallService(const std::vector<std::string>& args) { return Install(args); }

Status Uninstall() {
  RealWiring w(std::cout);
  return runUninstall(w.backend, w.ctx);
}

Status ShowStatus(std::ostream& out) {
  RealWiring w(out);
  runStatus(w.backend, w.ctx);
  return Ok();
}

}  // namespace hb::installer
