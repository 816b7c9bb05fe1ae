// Turns SIGINT and SIGTERM into one stop request.
//
// The constructor blocks both signals in the calling thread, so it must run
// before the process starts any other thread (threads inherit the mask), and
// starts a thread that reads them from a signalfd. The first signal requests
// a stop on the given source; later ones are read and do nothing. The
// destructor ends the thread; the signals stay blocked until the process ends.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace hb::sys {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::stop_source target);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // False when the signalfd could not be set up (signals then act as usual).
  bool ok() const { return signalFd_ >= 0; }
  // How many SIGINT/SIGTERM signals were received so far.
  int received() const;
  // Waits until at least `n` were received or `limit` passed.
  bool waitReceived(int n, Duration limit) const;

 private:
  void loop();

  std::stop_source target_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int received_ = 0;
  std::thread thread_;
};

}  // namespace hb::sys
