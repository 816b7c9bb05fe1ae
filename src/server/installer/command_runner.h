// Running outside programs (service manager, account tools, elevation).
//
// A CommandRunner starts one program and waits for it. The installer's
// steps go through this interface so that tests can record every command
// line and answer as the real tools would. Implementations are used from
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::installer {

// What happens to the child's standard output and standard error.
enum class Stdio {
  kDiscard,   // both go to /dev/null
  kInherit,   // both are this process's
  kStdout,    // standard output is captured, standard error is discarded
  kCombined,  // both are captured together
};

struct RunResult {
  // Ok for exit status 0; otherwise "exit status N", "signal: N", or why
  // the program could not be started.
  Status status;
  // The captured output (empty for kDiscard and kInherit).
  std::string output;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up in PATH when it has no slash) with the rest of
  // `argv` as its arguments and waits for it to end.
  virtual RunResult run(const std::vector<std::string>& argv, Stdio stdio) = 0;
};

// Starts real processes (posix_spawn). Standard input is inherited.
std::unique_ptr<CommandRunner> makeProcessRunner();

// The command as one line: program and arguments joined by blanks.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace hb::installer
