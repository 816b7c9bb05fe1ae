#include "app/linux/system_host_facts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace hb::app {
namespace {

// The whole standard output of a program, or absent when it cannot be started.
std::optional<std::string> programOutput(const char* path, const std::vector<std::string>& args) {
  // Most systems lack the program: no process is started for nothing.
  if (::access(path, X_OK) != 0) return std::nullopt;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // A host name is short; a tool that writes on and on is not answering.
  Result<SubprocessResult> ran = runSubprocess(argv, {.output = ChildStream::kCapture,
                                                      .errors = ChildStream::kDiscard,
                                                      .resetSignals = false,
                                                      .cap = 64u << 10,
                                                      .readToEnd = true});
  if (!ran.ok()) return std::nullopt;
  const int status = ran->waitStatus;
  // glibc's posix_spawn reports a missing program as exit status 127 of the child.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && ran->output.empty()) return std::nullopt;
  return std::move(ran->output);
}

}  // namespace

std::optional<std::string> SystemHostFacts::hostNameFrom(const std::optional<std::string>& toolOutput,
                                                         const std::optional<std::string>& systemName) {
  if (toolOutput) {
    std::string_view t = trimSpace(*toolOutput);
    if (!t.empty()) return std::string(t);
  }
  if (!systemName || systemName->empty()) return std::nullopt;
  const std::size_t dot = systemName->find('.');
  if (dot != std::string::npos && dot > 0) return systemName->substr(0, dot);
  return *systemName;
}

std::string SystemHostFacts::brandFromCpuinfo(std::string_view cpuinfo) {
  for (const std::string& line : split(cpuinfo, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimSpace(std::string_view(line).substr(0, colon)) != "model name") continue;
    return std::string(trimSpace(std::string_view(line).substr(colon + 1)));
  }
  return "";
}

std::optional<std::string> SystemHostFacts::localHostName() {
  auto tool = programOutput("/usr/sbin/scutil", {"--get", "LocalHostName"});
  std::optional<std::string> system;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) system = std::string(buf);
  return hostNameFrom(tool, system);
}

std::string SystemHostFacts::cpuBrandString() {
  auto info = readFile("/proc/cpuinfo", 4u << 20);
  return info.ok() ? brandFromCpuinfo(*info) : "";
}

}  // namespace hb::app
