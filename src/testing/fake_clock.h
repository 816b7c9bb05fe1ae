// A Clock for tests: sleepFor() advances time instantly instead of sleeping.
// Records every sleep it was asked for. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"

namespace hb::testing {

class FakeClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleepFor(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return true;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  SteadyTime now_{std::chrono::hours(1000)};
  std::vector<Duration> sleeps_;
};

}  // namespace hb::testing
