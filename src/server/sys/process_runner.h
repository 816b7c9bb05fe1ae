// Child processes for the serve run and small queries, through the shared
// runner (base/subprocess.h). An error words how a child ended as its
// describeWaitStatus does: "exit status 3", "signal: killed".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "service/ports.h"

namespace hb::sys {

// Starts children with a clean signal mask and default dispositions (the
// entry blocks SIGINT/SIGTERM in every thread of this process), and with no
// descriptor beyond the standard streams.
// Thread-safe; each run() owns its child.
class PosixProcessRunner final : public service::ProcessRunner {
 public:
  Status run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop,
             const std::function<void(std::string_view)>& errors) override;
};

// Runs `path` with `args`, standard input and error on /dev/null, and returns
// its standard output (at most 1 MiB) when it exits with status 0.
Result<std::string> commandOutput(const std::string& path, const std::vector<std::string>& args);

}  // namespace hb::sys
