// The main loop and background work.
//
// MainLoop: the single thread on which the client's logic runs. post() and
// postAfter() may be called from any thread; the task always runs on the loop's
// thread. Timers are identified by a TimerId and cancelled with cancel(), which
// is a no-op for timers that already ran or were cancelled. Cancelling from a
// task of the same loop is allowed, including a repeating timer cancelling itself.
// Tasks must not outlive their owners' lifetimes: callers capture weak
// references (std::weak_ptr) and check them when the task runs.
//
// Executor: somewhere to run blocking work (HTTP, file moves) off the loop.
// Work posts its result back with MainLoop::post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace hb {

using Task = std::function<void()>;
using TimerId = std::uint64_t;

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `task` on the loop thread as soon as possible, after earlier posts.
  virtual void post(Task task) = 0;
  // Runs `task` once, `delay` from now.
  virtual TimerId postAfter(std::chrono::milliseconds delay, Task task) = 0;
  // Runs `task` every `period`, first one period from now, until cancelled.
  virtual TimerId every(std::chrono::milliseconds period, Task task) = 0;
  virtual void cancel(TimerId id) = 0;
  // Monotonic time as the loop sees it.
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `task` on some background thread. Thread-safe.
  virtual void submit(Task task) = 0;
};

}  // namespace hb
