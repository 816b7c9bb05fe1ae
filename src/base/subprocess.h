// Runs a program to its end: the one place where both programs start
// commands and children with posix_spawn and collect what they write.
//
// Every child keeps only the standard streams: no descriptor this process
// holds beyond 0-2 goes with it (libraries, libcurl among them, open sockets
// without close-on-exec). Each call owns its child; calls may run on several
// threads at once. The library (hb_subprocess) is linked by the adapters
// that run programs only, so code behind the ports cannot start one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hb {

// Where the child's standard input comes from.
enum class ChildInput {
  kNull,     // /dev/null
  kInherit,  // this process's own
};

// Where the child's standard output or standard error goes.
enum class ChildStream {
  kInherit,  // this process's own stream
  kDiscard,  // /dev/null
  kCapture,  // a pipe, read into SubprocessResult::output or ::errors
  kMerge,    // standard error only: wherever standard output goes (2>&1)
};

struct SubprocessOptions {
  // The error for a program that could not be started reads
  // "<label>: <reason>" ("run ls: No such file or directory").
  std::string label;
  // Looks argv[0] up in PATH when it has no slash; otherwise argv[0] is
  // the path itself.
  bool searchPath = false;
  ChildInput input = ChildInput::kInherit;
  ChildStream output = ChildStream::kInherit;
  ChildStream errors = ChildStream::kInherit;
  // An empty signal mask and every signal at its default, whatever this
  // process blocks or ignores; off, the child inherits both as exec leaves
  // them.
  bool resetSignals = true;
  // A child still running after `limit` gets SIGTERM, and SIGKILL when it
  // has not ended `grace` later; the result says it timed out.
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds grace{500};
  // A stop request kills the child (SIGKILL); one made before the call
  // starts nothing and fails with kCanceled.
  std::stop_token stop;
  // Bytes kept of each captured stream: past this, what the child writes is
  // read and dropped, so a chatty tool cannot make us hold more.
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  // Off, collecting stops once the child itself has ended, taking what the
  // pipes hold then, so a descendant still holding them open keeps no one
  // waiting. On, it goes on until the pipes close, so what such a
  // descendant writes counts too.
  bool readToEnd = false;
  // When set (with errors = kCapture), receives what the child writes to its
  // standard error piece by piece as it arrives, in pieces of any size,
  // instead of SubprocessResult::errors: for a long-lived child whose log is
  // watched while it runs.
  std::function<void(std::string_view)> onErrors;
};

struct SubprocessResult {
  int waitStatus = 0;     // as waitpid(2) reports it
  bool timedOut = false;  // the limit passed and the child was stopped
  bool stopped = false;   // the stop token killed the child
  std::string output;     // captured standard output (with standard error where merged)
  std::string errors;     // captured standard error
  // True when the child ended with exit status 0.
  bool succeeded() const;
};

// Runs argv[0] with the rest of `argv` as its arguments, in this process's
// environment, and waits for it. Fails when it could not be started
// ("<label>: <reason>", "pipe: <reason>") or waited for ("wait: <reason>");
// how it ended is in the result.
Result<SubprocessResult> runSubprocess(const std::vector<std::string>& argv, const SubprocessOptions& options);

// `args` as exec wants them: pointers into the strings (which must outlive
// the result), then a null pointer. For the callers that fork themselves.
std::vector<char*> execArgv(const std::vector<std::string>& args);

// How a child ended, from its wait status: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string describeWaitStatus(int waitStatus);

}  // namespace hb
