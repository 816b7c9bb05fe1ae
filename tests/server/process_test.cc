// The child-process and TCP adapters against the real system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "fakes.h"
#include "sys/process_runner.h"
#include "sys/tcp_net.h"
#include "temp_dir.h"

namespace hb::sys {
namespace {

using namespace hb::testing;

TEST(ProcessRunner, DescribesHowTheChildEnded) {
  PosixProcessRunner runner;
  struct Row {
    std::string script;
    std::string description;  // empty: success
  };
  // A nonzero exit is reported as its status, and death by a signal by the signal's name. None of
  // these is canceled, since no stop was requested.
  const Row rows[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const Row& row : rows) {
    Status st = runner.run("/bin/sh", {"-c", row.script}, {}, {});
    if (row.description.empty()) {
      EXPECT_TRUE(st.ok()) << row.script << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << row.script;
      EXPECT_EQ(st.error().message(), row.description);
      EXPECT_FALSE(st.error().is(kCanceled));
    }
  }
}

TEST(ProcessRunner, ChildStartsWithSignalsUnblockedEvenWhenTheCallerBlocksThem) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked in the caller. The child still dies from its own kill, so the runner must
  // clear the mask in the child. The old mask is restored before any assert can return early.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  PosixProcessRunner runner;
  Status st = runner.run("/bin/sh", {"-c", "kill -TERM $$; exit 0"}, {}, {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "signal: terminated");
}

TEST(ProcessRunner, MissingProgramAndRejectedArguments) {
  PosixProcessRunner runner;
  Status st = runner.run("/nonexistent/whisper-server", {}, {}, {});
  ASSERT_FALSE(st.ok());
  // A failed exec reports the path with the system error text.
  EXPECT_EQ(st.error().message(), "fork/exec /nonexistent/whisper-server: No such file or directory");

  // The fake whisper-server takes exactly the thirteen arguments.
  st = runner.run(FAKE_WHISPER_SERVER, {"--model", "m", "--host", "127.0.0.1", "--port", "1"}, {}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exit status 64");
}

TEST(ProcessRunner, StopKillsTheChildWithSigkill) {
  TempDir dir;
  std::string record = dir / "record";
  ScopedEnv env;
  env.set("FAKE_WHISPER_RECORD", record);
  env.set("FAKE_WHISPER_NO_LISTEN", "1");
  // The record file receives the fake's arguments and pid. With these settings it neither listens
  // nor ends on SIGTERM.
  env.set("FAKE_WHISPER_IGNORE_TERM", "1");  // only SIGKILL ends it
  PosixProcessRunner runner;
  std::stop_source stop;
  Status result;
  std::thread t([&] {
    result = runner.run(FAKE_WHISPER_SERVER,
                        {"--model", "m", "--host", "127.0.0.1", "--port", "1", "--no-flash-attn", "--no-context",
                         "--suppress-nst", "--entropy-thold", "2.8", "--logprob-thold", "-1.25"},
                        stop.get_token(), {});
  });
  // Recorded arguments mean the fake is running, so its pid can be read.
  ASSERT_TRUE(eventually([&] { return !recorded(record, "args").empty(); }));
  int pid = std::stoi(recorded(record, "pid"));
  EXPECT_TRUE(processExists(pid));
  stop.request_stop();
  t.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(kCanceled));
  // The stop ends the child with SIGKILL despite the ignored SIGTERM, and the error is marked
  // canceled.
  EXPECT_EQ(result.error().message().rfind("signal: killed", 0), 0u) << result.error().message();
  EXPECT_FALSE(processExists(pid));

  // A stop that came first starts nothing.
  Status again = runner.run("/bin/true", {}, stop.get_token(), {});
  EXPECT_TRUE(again.error().is(kCanceled));
}

// whisper-server's log is watched for the device it runs on, and still reaches
// our own standard error (the service's log) whole; a watched child ends and
// is stopped like any other.
TEST(ProcessRunner, WatchedStandardErrorIsSeenAndPassedOn) {
  TempDir dir;
  const std::string passed = dir / "stderr";
  PosixProcessRunner runner;
  std::string seen;
  const auto watch = [&seen](std::string_view piece) { seen += piece; };
  Status st = Error("not run");
  {
    // Flushing first keeps buffered output out of the file. The dup saves the real stderr so it
    // can be restored afterwards.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(passed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    // The watcher sees only standard error, not the "out" line. The final piece has no newline and
    // is still delivered both to the watcher and to fd 2.
    st = runner.run("/bin/sh", {"-c", "echo out; printf 'ggml_vulkan: 0 = x\\nno newline' >&2; exit 3"}, {}, watch);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(seen, "ggml_vulkan: 0 = x\nno newline");
  std::ifstream in(passed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ggml_vulkan: 0 = x\nno newline");

  // Stopped once it has said it is up.
  std::stop_source stop;
  std::atomic<bool> up{false};
  // The stopper waits until the watcher has reported output, then requests the stop; eventually's
  // own result is ignored.
  std::thread stopper([&] {
    (void)eventually([&] { return up.load(); });
    stop.request_stop();
  });
  // exec makes sleep replace the shell, so only the stop can end the run before 60 s.
  Status stopped = runner.run("/bin/sh", {"-c", "echo up >&2; exec sleep 60"}, stop.get_token(),
                              [&](std::string_view) { up = true; });
  stopper.join();
  EXPECT_TRUE(up);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(kCanceled));
}

TEST(CommandOutput, CapturesStandardOutputOfASuccessfulCommand) {
  // Only standard output is captured, without the stderr noise. A nonzero exit fails even when
  // output was printed, and so does a missing program.
  Result<std::string> out = commandOutput("/bin/sh", {"-c", "echo Studio-Mac; echo noise >&2"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "Studio-Mac\n");
  EXPECT_FALSE(commandOutput("/bin/sh", {"-c", "echo partial; exit 1"}).ok());
  EXPECT_FALSE(commandOutput("/nonexistent/scutil", {"--get", "LocalHostName"}).ok());
}

// The descriptors `ls -l /proc/self/fd` lists in `listing`, leaving out the
// one ls opened to read the folder.
std::vector<int> inheritedFds(const std::string& listing) {
  std::vector<int> fds;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // Only symlink lines carry " -> "; the fd number is the last word before the arrow.
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor ls opened on the fd folder points into /proc/, so it is skipped.
    if (line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    const auto space = line.rfind(' ', arrow - 1);
    fds.push_back(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  return fds;
}

// Regression: whisper-server and the small queries inherited every
// descriptor this process held without close-on-exec.
TEST(ProcessRunner, ChildrenInheritOnlyTheStandardStreams) {
  int leakPipe[2];
  // This pipe and socket are opened without close-on-exec, so they would show up in a child that
  // wrongly inherited them.
  ASSERT_EQ(::pipe(leakPipe), 0);
  const int leakSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakSocket, 0);
  const std::vector<int> standard{0, 1, 2};

  Result<std::string> out = commandOutput("/bin/ls", {"-l", "/proc/self/fd"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Both ways of starting children are checked: commandOutput here and runner.run below.
  EXPECT_EQ(inheritedFds(*out), standard) << *out;

  TempDir dir;
  const std::string listing = dir / "listing";
  PosixProcessRunner runner;
  Status st = runner.run("/bin/sh", {"-c", "ls -l /proc/self/fd > '" + listing + "'"}, {}, {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::ifstream in(listing);
  const std::string listed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(inheritedFds(listed), standard) << listed;

  for (int fd : {leakPipe[0], leakPipe[1], leakSocket}) ::close(fd);
}

TEST(TcpNet, FreePortAndDial) {
  PosixTcpNet tcp;
  // The port is free at the time it is handed out, which lets the dial below expect a refusal.
  Result<int> port = tcp.freeLoopbackPort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_GT(*port, 0);

  // Nothing listens there now: refused at once.
  Status refused = tcp.dial("127.0.0.1:" + std::to_string(*port), std::chrono::milliseconds(500));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at 0, so the kernel picks a port; getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  EXPECT_TRUE(tcp.dial(addr, std::chrono::milliseconds(500)).ok());
  // A host name works as well as a literal address.
  EXPECT_TRUE(tcp.dial("localhost:" + std::to_string(ntohs(sa.sin_port)), std::chrono::milliseconds(500)).ok());
  ::close(fd);

  // An address with no port, or a negative port, fails.
  EXPECT_FALSE(tcp.dial("127.0.0.1", std::chrono::milliseconds(500)).ok());
  EXPECT_FALSE(tcp.dial("127.0.0.1:-1", std::chrono::milliseconds(500)).ok());
}

}  // namespace
}  // namespace hb::sys
