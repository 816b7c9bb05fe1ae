#include "server/installer/command_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "base/strings.h"
#include "base/subprocess.h"

namespace hb::installer {
namespace {

// "exit status N", "signal: Killed" (the signal's name as strsignal gives it).
Status statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return Ok();
    return Error(strformat("exit status %d", code));
  }
  if (WIFSIGNALED(wstatus)) return Error(strformat("signal: %s", ::strsignal(WTERMSIG(wstatus))));
  return Error("exit status unknown");
}

// The tools get this process's standard input and signal state, as a shell
// would give them, and their output is read until its pipe closes, so what
// a tool leaves running still adds to it.
class ProcessRunner final : public CommandRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, Stdio stdio) override {
    if (argv.empty()) return {Error("exec: no command"), {}};
    SubprocessOptions options{.label = strformat("exec: %s", quote(argv[0]).c_str()),
                              .searchPath = true,
                              .resetSignals = false,
                              .readToEnd = true};
    switch (stdio) {
      case Stdio::kDiscard:
        options.output = ChildStream::kDiscard;
        options.errors = ChildStream::kMerge;
        break;
      case Stdio::kInherit: break;
      case Stdio::kStdout:
        options.output = ChildStream::kCapture;
        options.errors = ChildStream::kDiscard;
        break;
      case Stdio::kCombined:
        options.output = ChildStream::kCapture;
        options.errors = ChildStream::kMerge;
        break;
    }
    Result<SubprocessResult> ran = runSubprocess(argv, options);
    if (!ran.ok()) return {ran.error(), {}};
    return {statusOf(ran->waitStatus), std::move(ran->output)};
  }
};

}  // namespace

std::unique_ptr<CommandRunner> makeProcessRunner() { return std::make_unique<ProcessRunner>(); }

std::string commandLine(const std::vector<std::string>& argv) { return join(argv, " "); }

}  // namespace hb::installer
