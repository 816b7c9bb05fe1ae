// Processes: outside programs the client runs.
//
// CommandRunner runs a short command (a service manager's command line tool)
// and waits for it, returning its standard output. ProcessLauncher starts a
// long-lived child and tells the main loop when it ends.
//
// Threading: CommandRunner::run blocks the calling thread until the command
// ends. ProcessLauncher::start is called on the main loop, and `onExit` is
// posted to the main loop. Ownership: owned by the application's wiring;
// a ChildProcess handle is owned by whoever started it, and destroying a
// handle whose process still runs kills it (SIGKILL) and reaps it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::app {

struct CommandResult {
  Status status;       // Ok for exit status 0; else "exit status N" or why it did not start
  std::string output;  // standard output (standard error is kept apart, see `errors`)
  std::string errors;  // standard error
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up in PATH when it has no slash).
  virtual CommandResult run(const std::vector<std::string>& argv) = 0;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Asks the process to end (SIGTERM).
  virtual void terminate() = 0;
  // Ends it at once (SIGKILL).
  virtual void kill() = 0;
  // Blocks up to `limit` until the process has ended; true when it has.
  virtual bool waitFor(std::chrono::milliseconds limit) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] (an absolute path) with the rest as arguments. `onExit`
  // receives a description of how it ended ("exit status 1", "signal 15").
  virtual Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                                      std::function<void(const std::string& how)> onExit) = 0;
};

}  // namespace hb::app
