/*
 * A thread polls a signalfd for SIGINT/SIGTERM and an eventfd that the destructor writes to end
 * it; each signal raises a count guarded by mu_.
 */
#include "sys/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hb::sys {

SignalWatcher::SignalWatcher(std::stop_source target) : target_(std::move(target)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // If either descriptor failed, both are closed and the mask is restored, so the signals keep
  // their default action and ok() is false.
  if (signalFd_ < 0 || wakeFd_ < 0) {
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    signalFd_ = wakeFd_ = -1;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

SignalWatcher::~SignalWatcher() {
  // No thread means no descriptors were kept, so there is nothing to close.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(signalFd_);
  ::close(wakeFd_);
}

void SignalWatcher::loop() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Readiness on the eventfd means the destructor is asking the thread to end.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    // A short or failed read is skipped and the loop polls again.
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    std::unique_lock lock(mu_);
    // Only the first signal requests the stop; the count keeps growing for waitReceived.
    if (received_ == 0) target_.request_stop();
    ++received_;
    lock.unlock();
    cv_.notify_all();
  }
}

int SignalWatcher::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool SignalWatcher::waitReceived(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return received_ >= n; });
}

}  // namespace hb::sys
