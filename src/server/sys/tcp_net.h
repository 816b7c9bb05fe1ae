// TCP plumbing of the serve run on BSD sockets.
#pragma once

#include "service/ports.h"

namespace hb::sys {

class PosixTcpNet final : public service::TcpNet {
 public:
  Result<int> freeLoopbackPort() override;
  // Resolves the host (names included) and tries each address in turn with
  // the remaining time; the time-out is real time, spent in poll().
  Status dial(const std::string& address, Duration timeout) override;
};

}  // namespace hb::sys
