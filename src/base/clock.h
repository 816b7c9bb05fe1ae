// Time sources.
//
// Clock: monotonic time plus a cancellable sleep. Everything that waits goes
// through one, so tests substitute a fake that moves time without sleeping.
// Implementations are thread-safe.
#pragma once

#include <chrono>
#include <stop_token>

namespace hb {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  // Sleeps for `d`, returning early (false) when `stop` is requested.
  virtual bool sleepFor(Duration d, std::stop_token stop) = 0;
};

// The real steady clock.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop) override;
};

}  // namespace hb
