// Shared pieces of the X11 adapter tests: the Xvfb servers the run starts,
// a thread-safe main loop that runs its tasks on the test's thread, and a way
// to run xdotool and setxkbmap against the test display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/main_loop.h"

namespace hb::app::x11test {

// The display every test uses (XInput 2 and XTest), and a second one started
// without XTest for the capability checks.
const std::string& display();
const std::string& bareDisplay();

// Runs `command` with DISPLAY set to display(); returns its exit status.
int run(const std::string& command);

// A MainLoop whose tasks run inside runUntil() on the calling thread, while
// other threads post to it.
class TestLoop final : public MainLoop {
 public:
  void post(Task task) override;
  TimerId postAfter(std::chrono::milliseconds delay, Task task) override;
  TimerId every(std::chrono::milliseconds period, Task task) override;
  void cancel(TimerId id) override;
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

  // Runs tasks until `done` holds (checked after every task) or `limit`
  // passes; returns whether it held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::thread::id thread() const { return thread_; }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;
    Task task;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::map<TimerId, Timer> timers_;
  TimerId next_ = 1;
  std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace hb::app::x11test
