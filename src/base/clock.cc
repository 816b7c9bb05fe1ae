/*
 * Implements the real clock's sleep as a condition-variable wait that only a stop request or the
 * timeout ends.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace hb {

bool SystemClock::sleepFor(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace hb
