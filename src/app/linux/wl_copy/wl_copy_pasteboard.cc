#include "app/linux/wl_copy/wl_copy_pasteboard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace hb::app {

std::optional<std::string> WlCopyPasteboard::find(const std::function<const char*(const char*)>& getenv) {
  const char* path = getenv ? getenv("PATH") : nullptr;
  for (const std::string& dir : split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/wl-copy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void WlCopyPasteboard::setString(const std::string& text) {
  // A socket rather than a pipe: a wl-copy that dies early must not take us
  // down with SIGPIPE (send() has MSG_NOSIGNAL, write() has no such flag).
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // wl-copy lingers as the selection owner: it must not keep our transfers' sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args{program_, "--type", Pasteboard::kPlainText};
  if (selection_ == Selection::primary) args.emplace_back("--primary");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  theirs.reset();
  if (spawned != 0) return;
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::send(ours.get(), text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ours.reset();
  // wl-copy forks a server of the selection and its first process exits.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace hb::app
