// QtMainLoop: the client's MainLoop on Qt's event loop.
//
// Tasks run on the thread that owns the QtMainLoop object (the GUI thread),
// in the order they were posted. post(), postAfter(), every() and cancel()
// may be called from any thread: timers are created and stopped on the loop
// thread, so a call from elsewhere is carried over as a posted task. A timer
// cancelled before its creation task ran never starts.
//
// Ownership: created by main() before anything that posts to it and destroyed
// after them; pending tasks and timers die with it without running.
#pragma once

#include <QObject>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "base/main_loop.h"

class QTimer;

namespace hb::app::qt {

class QtMainLoop final : public QObject, public MainLoop {
 public:
  QtMainLoop();
  ~QtMainLoop() override;

  void post(Task task) override;
  TimerId postAfter(std::chrono::milliseconds delay, Task task) override;
  TimerId every(std::chrono::milliseconds period, Task task) override;
  void cancel(TimerId id) override;
  std::chrono::steady_clock::time_point now() const override;

 private:
  TimerId schedule(std::chrono::milliseconds delay, bool repeat, Task task);
  void startTimer(TimerId id, std::chrono::milliseconds delay, bool repeat, Task task);
  void stopTimer(TimerId id);
  bool onLoopThread() const;

  std::mutex mu_;  // guards the three members below
  TimerId nextId_ = 1;
  std::set<TimerId> notStarted_;       // scheduled from another thread, timer not made yet
  std::set<TimerId> cancelledEarly_;   // of those, cancelled before their timer existed
  std::map<TimerId, QTimer*> timers_;  // loop thread only
};

}  // namespace hb::app::qt
