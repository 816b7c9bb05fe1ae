#include "server/installer/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace hb::installer {
namespace {

class ProcessRunner final : public CommandRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, Stdio stdio) override {
    if (argv.empty()) return {Error("exec: no command"), {}};
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    bool capture = stdio == Stdio::kStdout || stdio == Stdio::kCombined;
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
      return {Error(strformat("pipe: %s", std::strerror(errno))), {}};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdio == Stdio::kDiscard) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (capture) {
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      if (stdio == Stdio::kCombined) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
      } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      }
    }
    // The child gets no descriptor of ours beyond the standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) ::close(pipeFds[1]);
    if (rc != 0) {
      if (capture) ::close(pipeFds[0]);
      return {Error(strformat("exec: %s: %s", quote(argv[0]).c_str(), std::strerror(rc))), {}};
    }

    std::string output;
    if (capture) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
      }
      ::close(pipeFds[0]);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) return {Error(strformat("wait: %s", std::strerror(errno))), output};
    }
    if (WIFEXITED(wstatus)) {
      int code = WEXITSTATUS(wstatus);
      if (code == 0) return {Ok(), output};
      return {Error(strformat("exit status %d", code)), output};
    }
    if (WIFSIGNALED(wstatus)) {
      return {Error(strformat("signal: %s", ::strsignal(WTERMSIG(wstatus)))), output};
    }
    return {Error("exit status unknown"), output};
  }
};

}  // namespace

std::unique_ptr<CommandRunner> makeProcessRunner() { return std::make_unique<ProcessRunner>(); }

std::string commandLine(const std::vector<std::string>& argv) { return join(argv, " "); }

}  // namespace hb::installer
