// InterruptWatcher: turns the first SIGINT or SIGTERM into a task on a main
// loop, for command-line runs that want to stop cleanly (keep what they have,
// say so) instead of dying mid-write.
//
// watch() installs the handlers; the handler itself only writes a byte to a
// pipe and puts the default action back, so a second signal ends the process
// the ordinary way. A thread of the watcher reads the pipe and posts the task.
// One watcher per process at a time. The destructor restores the handlers
// that were there before and joins the thread.
//
// Threading: construct, watch() and destroy on one thread; the task runs on the loop.
#pragma once

#include <functional>
#include <thread>

#include "base/main_loop.h"

namespace hb::app {

class InterruptWatcher {
 public:
  explicit InterruptWatcher(MainLoop& loop);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // From now on the first SIGINT or SIGTERM posts `task` to the loop (a later
  // call replaces the task). Returns false when the handlers could not be set.
  bool watch(std::function<void()> task);

 private:
  MainLoop& loop_;
  std::function<void()> task_;
  std::thread thread_;
  bool installed_ = false;
};

}  // namespace hb::app
