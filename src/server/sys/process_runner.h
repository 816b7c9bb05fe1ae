// Child processes through posix_spawn, for the serve run and small queries.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "service/ports.h"

namespace hb::sys {

// How a child ended, from its wait status: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string describeWaitStatus(int wstatus);

// Starts children with a clean signal mask and default dispositions (the
// entry blocks SIGINT/SIGTERM in every thread of this process), and with no
// descriptor beyond the standard streams.
// Thread-safe; each run() owns its child.
class PosixProcessRunner final : public service::ProcessRunner {
 public:
  Status run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop) override;
};

// Runs `path` with `args`, standard input and error on /dev/null, and returns
// its standard output (at most 1 MiB) when it exits with status 0.
Result<std::string> commandOutput(const std::string& path, const std::vector<std::string>& args);

}  // namespace hb::sys
