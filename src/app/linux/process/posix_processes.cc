#include "app/linux/process/posix_processes.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"

extern char** environ;

namespace hb::app {
namespace {

// posix_spawn attributes: empty signal mask, every signal at its default.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, MainLoop& loop, std::function<void(const std::string&)> onExit) : pid_(pid) {
    waiter_ = std::thread([this, &loop, onExit = std::move(onExit)] {
      // Learn of the end without freeing the PID, so signals sent meanwhile
      // still reach this child; then mark it ended and reap.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::string how;
      {
        std::lock_guard lock(mu_);
        ended_ = true;
        how = describeWaitStatus(reap(pid_));
      }
      ended_cv_.notify_all();
      loop.post([onExit, how] { onExit(how); });
    });
  }
  ~PosixChild() override {
    kill();
    if (waiter_.joinable()) waiter_.join();
  }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  int pid() const override { return pid_; }
  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }
  bool waitFor(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, limit, [this] { return ended_; });
  }

 private:
  void signal(int sig) {
    std::lock_guard lock(mu_);
    if (!ended_) ::kill(pid_, sig);
  }

  pid_t pid_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread waiter_;
};

}  // namespace

std::string describeWaitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return strformat("exit status %d", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return strformat("signal %d (%s)", WTERMSIG(wstatus), ::strsignal(WTERMSIG(wstatus)));
  return strformat("wait status %d", wstatus);
}

namespace {

// A descriptor that becomes readable when the process ends, or -1 where the
// kernel has none (before Linux 5.3).
int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to `limit` for `pid` (not reaped yet) to end; true when it has.
bool waitForEnd(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(10000);
    }
  }
}

}  // namespace

CommandResult PosixCommandRunner::run(const std::vector<std::string>& argv) {
  using SteadyClock = std::chrono::steady_clock;
  CommandResult result;
  if (argv.empty()) {
    result.status = Error("run: no program");
    return result;
  }
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    result.status = Error(strformat("pipe: %s", std::strerror(errno)));
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttr attr;
  std::vector<char*> args = argvOf(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.status = Error(strformat("run %s: %s", argv[0].c_str(), std::strerror(rc)));
    return result;
  }
  const auto deadline = SteadyClock::now() + limit_;
  const int pidfd = openPidFd(pid);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::array<pollfd, 3> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}, pollfd{pidfd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.output, &result.errors};
  std::array<char, 4096> buf{};
  // Reads what pipe `i` holds now; closes it at its end.
  const auto drain = [&](std::size_t i) {
    for (;;) {
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        // A chatty tool cannot make us hold more than this.
        if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ::close(fds[i].fd);
      fds[i].fd = -1;
      return;
    }
  };
  bool timedOut = false;
  bool ended = false;
  // Until the command ends: a command that closed its pipes may still run.
  while (!ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    // Without a pidfd, look at the child now and then.
    const int slice = pidfd >= 0 ? static_cast<int>(left) : static_cast<int>(std::min<long long>(left, 50));
    if (::poll(fds.data(), fds.size(), slice) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) drain(i);
    }
    siginfo_t info{};
    ended = (pidfd < 0 || fds[2].revents != 0) &&
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  // The command has ended: what it wrote is in the pipes now, and a
  // descendant still holding them does not keep us waiting.
  for (std::size_t i = 0; i < 2; ++i) {
    if (ended && fds[i].fd >= 0) drain(i);
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  if (timedOut) {
    // Not reaped yet, so the PID is still this child's.
    ::kill(pid, SIGTERM);
    if (!waitForEnd(pid, pidfd, std::chrono::milliseconds(500))) ::kill(pid, SIGKILL);
  }
  if (pidfd >= 0) ::close(pidfd);
  const int wstatus = reap(pid);
  if (timedOut) {
    result.status = Error(strformat("run %s: no end within %lld ms; stopped it", argv[0].c_str(),
                                    static_cast<long long>(limit_.count())));
  } else if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
    result.status = Error(describeWaitStatus(wstatus));
  }
  return result;
}

// fork rather than posix_spawn: the child asks to be sent SIGTERM when the
// client dies, even by SIGKILL, so a supervised server never outlives it.
// Between fork and exec the child only makes system calls; a pipe tells the
// parent whether the exec worked.
Result<std::unique_ptr<ChildProcess>> PosixProcessLauncher::start(const std::vector<std::string>& argv,
                                                                  std::function<void(const std::string& how)> onExit) {
  if (argv.empty()) return Error("start: no program");
  std::vector<char*> args = argvOf(argv);
  std::array<int, 2> status{-1, -1};
  if (::pipe2(status.data(), O_CLOEXEC) != 0) return Error(strformat("pipe: %s", std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(status[0]);
    ::close(status[1]);
    return Error(strformat("start %s: %s", argv[0].c_str(), std::strerror(err)));
  }
  if (pid == 0) {
    ::close(status[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // Nothing the client holds open (libcurl's sockets, other libraries'
    // descriptors without close-on-exec) goes to the child: every descriptor
    // beyond the standard streams closes at the exec, the status pipe too.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != status[1]) ::close(fd);
      }
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the client died before the request took hold
    ::execve(args[0], args.data(), environ);
    const int err = errno;
    (void)!::write(status[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(status[1]);
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    reap(pid);
    return Error(strformat("start %s: %s", argv[0].c_str(), std::strerror(err)));
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, loop_, std::move(onExit)));
}

}  // namespace hb::app
