// The libpulse threaded event loop as both PulseAudio adapters use it: one
// loop of their own, started on first use, a scoped hold of its lock, and the
// client context they make on it.
// Only for this folder's adapters; no libpulse type leaves them.
#pragma once

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include "base/error.h"

namespace hb::app {

// Holds the loop's lock for a scope (libpulse calls outside the loop thread
// need it).
class PulseLoopLock {
 public:
  explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLoopLock(const PulseLoopLock&) = delete;
  PulseLoopLock& operator=(const PulseLoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Starts a loop whose thread is called `threadName` into `*loop` unless
// there is one already.
Status ensurePulseLoop(pa_threaded_mainloop** loop, const char* threadName);

// A client context on `loop`, named as the desktop shows the application;
// null when libpulse cannot make one.
pa_context* newPulseContext(pa_threaded_mainloop* loop);

}  // namespace hb::app
