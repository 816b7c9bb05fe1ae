#include "app/linux/process/posix_processes.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/subprocess.h"

extern char** environ;

namespace hb::app {
namespace {

// A chatty tool cannot make us hold more than this of either stream.
constexpr std::size_t kOutputCap = 1u << 20;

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

CommandResult PosixCommandRunner::run(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) {
    result.status = Error("run: no program");
    return result;
  }
  Result<SubprocessResult> ran = runSubprocess(argv, {.label = "run " + argv[0],
                                                      .searchPath = true,
                                                      .input = ChildInput::kNull,
                                                      .output = ChildStream::kCapture,
                                                      .errors = ChildStream::kCapture,
                                                      .limit = limit_,
                                                      .cap = kOutputCap});
  if (!ran.ok()) {
    result.status = ran.error();
    return result;
  }
  result.output = std::move(ran->output);
  result.errors = std::move(ran->errors);
  if (ran->timedOut) {
    result.status = Error(strformat("run %s: no end within %lld ms; stopped it", argv[0].c_str(),
                                    static_cast<long long>(limit_.count())));
  } else if (!ran->succeeded()) {
    result.status = Error(describeWaitStatus(ran->waitStatus));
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
  std::vector<char*> args = execArgv(argv);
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
