#include "app/linux/interrupt_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace hb::app {
namespace {

// The handler may touch nothing but these.
int gPipe[2] = {-1, -1};
struct sigaction gOldInt, gOldTerm;
std::mutex gTaskMu;

constexpr char kSignalled = 's';
constexpr char kStop = 'q';

void onSignal(int sig) {
  const int saved = errno;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  const char c = kSignalled;
  (void)!::write(gPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

InterruptWatcher::InterruptWatcher(MainLoop& loop) : loop_(loop) {}

bool InterruptWatcher::watch(std::function<void()> task) {
  {
    std::lock_guard lock(gTaskMu);
    task_ = std::move(task);
  }
  if (installed_) return true;
  if (::pipe2(gPipe, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] {
    char c = 0;
    for (;;) {
      ssize_t n = ::read(gPipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kStop) return;
      std::function<void()> task;
      {
        std::lock_guard lock(gTaskMu);
        task = task_;
      }
      if (task) loop_.post(task);
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  installed_ = true;
  return true;
}

InterruptWatcher::~InterruptWatcher() {
  if (!installed_) return;
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  const char c = kStop;
  (void)!::write(gPipe[1], &c, 1);
  thread_.join();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace hb::app
