#include "sys/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strings.h"

extern char** environ;

namespace hb::sys {
namespace {

// posix_spawn attributes: empty signal mask, every signal at its default.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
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
  posix_spawnattr_t attr_;
};

std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Error spawnError(const std::string& path, int err) {
  return Error(strformat("fork/exec %s: %s", path.c_str(), std::strerror(err)));
}

int reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

}  // namespace

std::string describeWaitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return strformat("exit status %d", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    const char* name = ::strsignal(sig);
    std::string text = name != nullptr ? toLower(name) : strformat("signal %d", sig);
    std::string s = "signal: " + text;
    if (WCOREDUMP(wstatus)) s += " (core dumped)";
    return s;
  }
  return strformat("wait status %d", wstatus);
}

Status PosixProcessRunner::run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop) {
  if (stop.stop_requested()) return Error(kCanceled);
  SpawnAttr attr;
  std::vector<char*> argv = argvOf(path, args);
  pid_t pid = 0;
  // The child (whisper-server, for the whole serve run) keeps only the
  // standard streams: no socket or file this process holds goes with it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return spawnError(path, rc);

  // Kill on stop, but never after the child was waited for: its PID could
  // belong to another process by then. waitid(WNOWAIT) learns of the end
  // without freeing the PID; the flag is set before the real reap.
  std::mutex mu;
  bool ended = false;
  bool killed = false;
  {
    std::stop_callback killOnStop(stop, [&] {
      std::lock_guard lock(mu);
      if (!ended) killed = ::kill(pid, SIGKILL) == 0;
    });
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    ended = true;
  }
  int wstatus = reap(pid);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return Ok();
  if (killed) return Error::wrap(describeWaitStatus(wstatus), Error(kCanceled));
  return Error(describeWaitStatus(wstatus));
}

Result<std::string> commandOutput(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(strformat("pipe: %s", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttr attr;
  std::vector<char*> argv = argvOf(path, args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return spawnError(path, rc);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = reap(pid);
  if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) return Error(describeWaitStatus(wstatus));
  return out;
}

}  // namespace hb::sys
