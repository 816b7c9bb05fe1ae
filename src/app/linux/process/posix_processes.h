// POSIX implementations of the process ports (posix_spawn, waitpid).
//
// PosixCommandRunner captures standard output and standard error apart and
// gives the child /dev/null as standard input. PosixProcessLauncher starts
// children that inherit the client's standard streams and environment and
// get SIGTERM when the client dies (however it dies); one thread per child
// waits for it and posts its end to the main loop. Signals
// go to the child only while it has not been reaped, so its PID is never
// mistaken for another process's.
#pragma once

#include "app/ports/processes.h"
#include "base/main_loop.h"

namespace hb::app {

class PosixCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv) override;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  explicit PosixProcessLauncher(MainLoop& loop) : loop_(loop) {}
  Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                              std::function<void(const std::string& how)> onExit) override;

 private:
  MainLoop& loop_;
};

// "exit status N", "signal N (name)".
std::string describeWaitStatus(int wstatus);

}  // namespace hb::app
