// POSIX implementations of the process ports (posix_spawn, waitpid).
//
// PosixCommandRunner captures standard output and standard error apart and
// gives the child /dev/null as standard input. No child inherits a descriptor
// beyond the three standard streams (libraries, libcurl among them, open
// sockets without close-on-exec). PosixProcessLauncher starts
// children that inherit the client's standard streams and environment and
// get SIGTERM when the client dies (however it dies); one thread per child
// waits for it and posts its end to the main loop. Signals
// go to the child only while it has not been reaped, so its PID is never
// mistaken for another process's.
#pragma once

#include <chrono>

#include "app/ports/processes.h"
#include "base/main_loop.h"

namespace hb::app {

// A command that has not ended within `limit` gets SIGTERM, then SIGKILL a
// moment later, and run() returns a time-out error. Once the command itself
// has ended, run() takes what its pipes hold and returns, even when a
// descendant it left behind still holds them open.
class PosixCommandRunner final : public CommandRunner {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{10000};
  explicit PosixCommandRunner(std::chrono::milliseconds limit = kDefaultLimit) : limit_(limit) {}
  CommandResult run(const std::vector<std::string>& argv) override;

 private:
  std::chrono::milliseconds limit_;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  explicit PosixProcessLauncher(MainLoop& loop) : loop_(loop) {}
  Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                              std::function<void(const std::string& how)> onExit) override;

 private:
  MainLoop& loop_;
};

// "exit status N", "signal N (name)": the words the process ports promise
// (the server's runner words a signal its own way).
std::string describeWaitStatus(int wstatus);

}  // namespace hb::app
