#include "sys/process_runner.h"

#include "base/subprocess.h"

namespace hb::sys {
namespace {

std::vector<std::string> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Status PosixProcessRunner::run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop) {
  // The child (whisper-server, for the whole serve run) keeps the standard
  // streams of this process; a stop kills it.
  Result<SubprocessResult> ran = runSubprocess(argvOf(path, args), {.label = "fork/exec " + path, .stop = stop});
  if (!ran.ok()) return ran.error();
  if (ran->succeeded()) return Ok();
  if (ran->stopped) return Error::wrap(describeWaitStatus(ran->waitStatus), Error(kCanceled));
  return Error(describeWaitStatus(ran->waitStatus));
}

Result<std::string> commandOutput(const std::string& path, const std::vector<std::string>& args) {
  Result<SubprocessResult> ran = runSubprocess(argvOf(path, args), {.label = "fork/exec " + path,
                                                                    .input = ChildInput::kNull,
                                                                    .output = ChildStream::kCapture,
                                                                    .errors = ChildStream::kDiscard,
                                                                    .cap = 1u << 20,
                                                                    .readToEnd = true});
  if (!ran.ok()) return ran.error();
  if (!ran->succeeded()) return Error(describeWaitStatus(ran->waitStatus));
  return std::move(ran->output);
}

}  // namespace hb::sys
