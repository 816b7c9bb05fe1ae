#include "sys/process_runner.h"

#include <unistd.h>

#include <cerrno>

#include "base/subprocess.h"

namespace hb::sys {
namespace {

// Writes all of `bytes` to `fd`, giving up silently on an error: a closed
// standard error must not stop the child's log from being watched.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Status PosixProcessRunner::run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop,
                               const std::function<void(std::string_view)>& errors) {
  // The child (whisper-server, for the whole serve run) keeps the standard
  // streams of this process; a stop kills it. A watched standard error goes
  // through a pipe and is passed on to ours as it comes.
  SubprocessOptions options{.label = "fork/exec " + path, .stop = stop};
  if (errors) {
    options.errors = ChildStream::kCapture;
    options.onErrors = [&errors](std::string_view piece) {
      writeAll(STDERR_FILENO, piece);
      errors(piece);
    };
  }
  Result<SubprocessResult> ran = runSubprocess(argvOf(path, args), options);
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
