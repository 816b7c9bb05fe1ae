/*
 * Starts two Xvfb servers once for the whole test run through a gtest global environment: a normal
 * one, and one with the XTEST extension turned off. DISPLAY is then exported for the normal one,
 * and helpers shared by the X11 tests are provided. Xvfb::start forks and execs the server, then
 * blocks on the -displayfd pipe until the server writes a newline-ended display number, which
 * means it accepts connections. run() prefixes a shell command with DISPLAY so the tools target
 * the test server. TestLoop keeps a mutex-guarded task queue and timer map; other threads post to
 * it, and runUntil runs the work on the calling thread.
 */
#include "x11_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace hb::app::x11test {
namespace {

// Falls back when the variable is unset or empty, so only a non-empty value overrides the default.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// One Xvfb server started by the test and stopped by its PID.
class Xvfb {
 public:
  // Starts Xvfb on `display` with `extra` arguments; returns when it accepts
  // connections (it writes its display number to -displayfd then).
  bool start(const std::string& display, const std::vector<std::string>& extra) {
    // The pipe's write end is handed to Xvfb by number through -displayfd; the parent reads
    // readiness from the other end.
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    // In the child, the unused read end is closed and stdout and stderr go to /dev/null. argv is
    // built from owned strings, since execvp needs writable char pointers and a null terminator.
    // Exit code 127 reports an exec failure.
    if (pid_ == 0) {
      close(fds[0]);
      // The server goes when the test goes, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<std::string> args{"Xvfb",      display, "-screen",  "0",          "640x480x24",
                                    "-nolisten", "tcp",   "-noreset", "-displayfd", std::to_string(fds[1])};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    // The parent drops its copy of the write end, so read() returns 0 if the child dies before
    // writing anything.
    close(fds[1]);
    // Kept open while the server runs: it writes the number again, and dies
    // of the broken pipe if nobody listens.
    readyFd_ = fds[0];
    std::string got;
    // Reads until a newline arrives. Each poll waits at most 10 seconds. A timeout, error or end
    // of file returns false with pid_ still set, so stop() still terminates the child.
    while (got.find('\n') == std::string::npos) {
      pollfd p{readyFd_, POLLIN, 0};
      char buf[16];
      if (poll(&p, 1, 10000) != 1) return false;
      const ssize_t n = read(readyFd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Does nothing if the server never started or was already stopped. waitpid reaps the child, and
  // resetting pid_ makes a second call harmless.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(readyFd_);
  }

 private:
  pid_t pid_ = -1;
  int readyFd_ = -1;
};

class XvfbEnvironment final : public ::testing::Environment {
 public:
  // Both servers must be up before DISPLAY is set, so any code that reads the environment reaches
  // the main server.
  void SetUp() override {
    ASSERT_TRUE(main_.start(display(), {})) << "Xvfb " << display() << " did not start";
    ASSERT_TRUE(bare_.start(bareDisplay(), {"-extension", "XTEST"})) << "Xvfb " << bareDisplay();
    setenv("DISPLAY", display().c_str(), 1);
  }
  void TearDown() override {
    main_.stop();
    bare_.stop();
  }

 private:
  Xvfb main_, bare_;
};

// Registering during static initialization makes gtest run SetUp before any test; gtest takes
// ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

// The function-local static is read on the first call only; later changes to the environment are
// ignored.
const std::string& display() {
  static const std::string d = envOr("HB_TEST_X_DISPLAY", ":93");
  return d;
}

const std::string& bareDisplay() {
  static const std::string d = envOr("HB_TEST_X_DISPLAY2", ":94");
  return d;
}

// std::system returns a wait status. A normal exit gives its code, for example 0 for a successful
// xdotool. A signal or other abnormal end gives -1.
int run(const std::string& command) {
  const int status = std::system(("DISPLAY=" + display() + " " + command).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lock is released before notifying, so a woken runUntil does not immediately block on the
// mutex.
void TestLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

// A one-shot timer has period 0. Ids start at 1 and only grow, so a cancel of a fired or unknown
// id erases nothing.
TimerId TestLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_[next_] = Timer{now() + delay, std::chrono::milliseconds(0), std::move(task)};
  return next_++;
}

TimerId TestLoop::every(std::chrono::milliseconds period, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_[next_] = Timer{now() + period, period, std::move(task)};
  return next_++;
}

void TestLoop::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.erase(id);
}

// Each pass checks done, then runs one task. A due timer is queued only while no posted task
// waits, so posted tasks go first. A periodic timer advances by its period from its old due time,
// not from now. The wait lasts at most 20 ms, so timers that come due are noticed without a
// notify.
bool TestLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = now() + limit;
  for (;;) {
    if (done()) return true;
    Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The map is ordered by id, so among several due timers the lowest id is taken first.
      for (auto it = timers_.begin(); it != timers_.end() && tasks_.empty(); ++it) {
        if (it->second.due > now()) continue;
        tasks_.push_back(it->second.task);
        if (it->second.period.count() > 0) {
          it->second.due += it->second.period;
        } else {
          timers_.erase(it);
        }
        break;
      }
      if (tasks_.empty()) {
        if (now() >= deadline) return false;
        cv_.wait_until(lock, std::min(deadline, now() + std::chrono::milliseconds(20)));
        continue;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so it may post, schedule or cancel without deadlocking.
    task();
  }
}

}  // namespace hb::app::x11test
