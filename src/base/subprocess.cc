#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace hb {
namespace {

using SteadyClock = std::chrono::steady_clock;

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

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

  // Points descriptor `target` (1 or 2) where `how` says; `pipe` is the
  // write end of its capture pipe.
  void stream(int target, ChildStream how, int pipe) {
    switch (how) {
      case ChildStream::kInherit: break;
      case ChildStream::kDiscard: posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0); break;
      case ChildStream::kCapture: posix_spawn_file_actions_adddup2(&actions_, pipe, target); break;
      case ChildStream::kMerge:
        if (target != 1) posix_spawn_file_actions_adddup2(&actions_, 1, target);
        break;
    }
  }

 private:
  posix_spawn_file_actions_t actions_{};
};

// A descriptor that becomes readable when the process ends, or -1 where the
// kernel has none (before Linux 5.3).
int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once `pid` (not reaped yet) has ended, or can no longer be waited
// for at all (a SIGCHLD ignored by whoever started us reaps children itself).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  return errno != EINTR;
}

// Waits up to `limit` for `pid` (not reaped yet) to end; true when it has.
bool waitForEnd(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (hasEnded(pid)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(10000);
    }
  }
}

Result<int> reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Error(strformat("wait: %s", std::strerror(errno)));
  }
  return wstatus;
}

// Reads what `fd` holds now into `sink`, keeping `cap` bytes or a little
// more, or hands each piece to `forward` when that is set; closes it at its
// end.
void drain(UniqueFd& fd, std::string& sink, std::size_t cap, const std::function<void(std::string_view)>& forward) {
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      if (forward) {
        forward(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      } else if (sink.size() < cap) {
        sink.append(buf.data(), static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

}  // namespace

std::vector<char*> execArgv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

bool SubprocessResult::succeeded() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

Result<SubprocessResult> runSubprocess(const std::vector<std::string>& argv, const SubprocessOptions& options) {
  if (argv.empty()) return Error("no program");
  if (options.stop.stop_requested()) return Error(kCanceled);

  // Read ends here, write ends for the child: standard output, then error.
  std::array<UniqueFd, 2> reads;
  std::array<UniqueFd, 2> writes;
  const std::array<ChildStream, 2> modes{options.output, options.errors};
  for (std::size_t i = 0; i < 2; ++i) {
    if (modes[i] != ChildStream::kCapture) continue;
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return Error(strformat("pipe: %s", std::strerror(errno)));
    reads[i].reset(fds[0]);
    writes[i].reset(fds[1]);
  }
  FileActions actions;
  if (options.input == ChildInput::kNull) {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  actions.stream(1, options.output, writes[0].get());
  actions.stream(2, options.errors, writes[1].get());
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  SpawnAttr attr;
  const posix_spawnattr_t* attrs = options.resetSignals ? attr.get() : nullptr;
  std::vector<char*> args = execArgv(argv);
  pid_t pid = 0;
  const int rc = options.searchPath ? ::posix_spawnp(&pid, args[0], actions.get(), attrs, args.data(), environ)
                                    : ::posix_spawn(&pid, args[0], actions.get(), attrs, args.data(), environ);
  for (UniqueFd& w : writes) w.reset();
  if (rc != 0) return Error::wrap(options.label, Error(std::strerror(rc)));

  SubprocessResult result;
  // Signals reach the child only while it has not been reaped: after that
  // its PID could be another process's. Ending is marked under the lock
  // before the reap, and the stop callback kills only before it.
  std::mutex mu;
  bool reaped = false;
  const auto killOnStop = [&] {
    std::lock_guard lock(mu);
    if (!reaped) result.stopped = ::kill(pid, SIGKILL) == 0;
  };
  const std::stop_callback onStop(options.stop, killOnStop);

  const UniqueFd pidfd(openPidFd(pid));
  for (const UniqueFd& r : reads) {
    if (r) ::fcntl(r.get(), F_SETFL, ::fcntl(r.get(), F_GETFL) | O_NONBLOCK);
  }
  const std::array<std::string*, 2> sinks{&result.output, &result.errors};
  const std::function<void(std::string_view)> noForward;
  const std::array<const std::function<void(std::string_view)>*, 2> forwards{&noForward, &options.onErrors};
  const auto deadline = options.limit ? SteadyClock::now() + *options.limit : SteadyClock::time_point::max();
  const auto pipesOpen = [&] { return reads[0] || reads[1]; };
  bool ended = false;
  // Until the child ends (a child that closed its pipes may still run), and
  // with readToEnd until its pipes close as well.
  while (!ended || (options.readToEnd && pipesOpen())) {
    int timeout = -1;
    if (options.limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        result.timedOut = true;
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    // Without a pidfd, look at the child now and then.
    if (!ended && !pidfd) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    std::array<pollfd, 3> fds{pollfd{reads[0].get(), POLLIN, 0}, pollfd{reads[1].get(), POLLIN, 0},
                              pollfd{ended ? -1 : pidfd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (reads[i] && fds[i].revents != 0) drain(reads[i], *sinks[i], options.cap, *forwards[i]);
    }
    if (!ended) ended = (!pidfd || fds[2].revents != 0) && hasEnded(pid);
  }
  // Once the child has ended, all it wrote is in the pipes, and a descendant
  // still holding them does not keep us waiting.
  for (std::size_t i = 0; i < 2; ++i) {
    if (ended && reads[i]) drain(reads[i], *sinks[i], options.cap, *forwards[i]);
    reads[i].reset();
  }
  if (result.timedOut) {
    ::kill(pid, SIGTERM);
    if (!waitForEnd(pid, pidfd.get(), options.grace)) ::kill(pid, SIGKILL);
  }
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  Result<int> wstatus = reap(pid);
  if (!wstatus.ok()) return wstatus.error();
  result.waitStatus = *wstatus;
  return result;
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return strformat("exit status %d", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    const char* name = ::strsignal(sig);
    std::string s = "signal: " + (name != nullptr ? toLower(name) : strformat("signal %d", sig));
    if (WCOREDUMP(waitStatus)) s += " (core dumped)";
    return s;
  }
  return strformat("wait status %d", waitStatus);
}

}  // namespace hb
