// HostFacts: what the client asks about the machine it runs on.
//
// localHostName() is this machine's short local host name, the one its own
// server daemon advertises itself under (without ".local"); absent when it
// cannot be learned. cpuBrandString() is the processor's brand string
// ("Apple M2 Pro", "Intel(R) Xeon(R) ..."), empty when it cannot be read.
//
// Both may block briefly (a helper program, a file under /proc); callers read
// each once and keep the answer (see LocalHostName and HardwareProfile).
// Threading: any thread. Ownership: owned by the application's wiring.
#pragma once

#include <optional>
#include <string>

namespace hb::app {

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual std::optional<std::string> localHostName() = 0;
  virtual std::string cpuBrandString() = 0;
};

}  // namespace hb::app
