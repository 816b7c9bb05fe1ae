#include "app/linux/system_host_facts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/atomic_file.h"
#include "base/strings.h"

extern char** environ;

namespace hb::app {
namespace {

// The whole standard output of a program, or absent when it cannot be started.
std::optional<std::string> programOutput(const char* path, std::vector<std::string> args) {
  // Most systems lack the program: no process is started for nothing.
  if (::access(path, X_OK) != 0) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child gets no descriptor of ours beyond the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  std::string arg0 = path;
  argv.push_back(arg0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // A host name is short; a tool that writes on and on is not answering.
      if (out.size() < (64u << 10)) out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // glibc's posix_spawn reports a missing program as exit status 127 of the child.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) return std::nullopt;
  return out;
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
