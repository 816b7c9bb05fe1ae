// The shared child runner against real processes. The runners built on it
// have their own tests (the server's, the installer's and the client's);
// these cover the options those leave out.
#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/unique_fd.h"

namespace hb {
namespace {

std::string readAll(int fd) {
  std::string out;
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<std::size_t>(n));
  return out;
}

// Puts pipes in place of this process's standard streams while it lives, so
// that a test sees what a child given them read and wrote. Nothing may
// assert meanwhile: gtest's own output would go into the pipes.
class OwnStreams {
 public:
  explicit OwnStreams(const std::string& input) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = UniqueFd(::dup(fd));
    std::array<int, 2> in{};
    if (::pipe(in.data()) == 0) {
      (void)!::write(in[1], input.data(), input.size());
      ::close(in[1]);
      ::dup2(in[0], 0);
      ::close(in[0]);
    }
    for (int fd : {1, 2}) {
      std::array<int, 2> p{};
      if (::pipe(p.data()) != 0) continue;
      ::dup2(p[1], fd);
      ::close(p[1]);
      written_[fd - 1] = UniqueFd(p[0]);
    }
  }
  ~OwnStreams() { restore(); }
  OwnStreams(const OwnStreams&) = delete;
  OwnStreams& operator=(const OwnStreams&) = delete;

  // Puts the real streams back; returns what went to standard output and
  // standard error meanwhile.
  std::pair<std::string, std::string> restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd]) ::dup2(saved_[fd].get(), fd);
      saved_[fd].reset();
    }
    std::pair<std::string, std::string> got;
    if (written_[0]) got.first = readAll(written_[0].get());
    if (written_[1]) got.second = readAll(written_[1].get());
    written_[0].reset();
    written_[1].reset();
    return got;
  }

 private:
  std::array<UniqueFd, 3> saved_;
  std::array<UniqueFd, 2> written_;
};

TEST(Subprocess, StreamsGoWhereTheOptionsSay) {
  using S = ChildStream;
  struct Row {
    const char* what;
    ChildInput input;
    ChildStream output;
    ChildStream errors;
    std::string captured;      // SubprocessResult::output
    std::string capturedErrs;  // SubprocessResult::errors
    std::string ownOut;        // what reached this process's standard output
    std::string ownErr;        // ... and its standard error
  };
  const Row rows[] = {
      {"both captured apart", ChildInput::kNull, S::kCapture, S::kCapture, "out:\n", "err:\n", "", ""},
      {"merged into the capture", ChildInput::kInherit, S::kCapture, S::kMerge, "out:typed\nerr:typed\n", "", "", ""},
      {"output only; errors discarded", ChildInput::kNull, S::kCapture, S::kDiscard, "out:\n", "", "", ""},
      {"errors only; output discarded", ChildInput::kNull, S::kDiscard, S::kCapture, "", "err:\n", "", ""},
      {"both inherited", ChildInput::kInherit, S::kInherit, S::kInherit, "", "", "out:typed\n", "err:typed\n"},
      {"merged into inherited output", ChildInput::kNull, S::kInherit, S::kMerge, "", "", "out:\nerr:\n", ""},
      {"both discarded", ChildInput::kInherit, S::kDiscard, S::kMerge, "", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Result<SubprocessResult> ran = Error("not run");
    std::pair<std::string, std::string> own;
    {
      OwnStreams streams("typed\n");
      ran = runSubprocess({"/bin/sh", "-c", "read -r line; echo \"out:$line\"; echo \"err:$line\" >&2"},
                          {.input = row.input, .output = row.output, .errors = row.errors});
      own = streams.restore();
    }
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_TRUE(ran->succeeded()) << describeWaitStatus(ran->waitStatus);
    EXPECT_EQ(ran->output, row.captured);
    EXPECT_EQ(ran->errors, row.capturedErrs);
    EXPECT_EQ(own.first, row.ownOut);
    EXPECT_EQ(own.second, row.ownErr);
  }
}

// A signal this process blocks or ignores reaches the child only when the
// options ask for the signal state to be inherited.
TEST(Subprocess, SignalStateIsResetUnlessInherited) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {};
  struct sigaction oldInt {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  struct Row {
    const char* script;
    bool reset;
    std::string ended;
  };
  const Row rows[] = {
      {"kill -TERM $$; exit 0", true, "signal: terminated"},
      {"kill -TERM $$; exit 0", false, "exit status 0"},
      {"kill -INT $$; exit 0", true, "signal: interrupt"},
      {"kill -INT $$; exit 0", false, "exit status 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.script) + (row.reset ? " (reset)" : " (inherited)"));
    Result<SubprocessResult> ran = runSubprocess({"/bin/sh", "-c", row.script}, {.resetSignals = row.reset});
    ASSERT_TRUE(ran.ok()) << ran.error().message();
    EXPECT_EQ(describeWaitStatus(ran->waitStatus), row.ended);
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A descendant left running holds the pipe: collecting ends with the child
// itself, or with readToEnd only when the descendant has written and gone.
TEST(Subprocess, ReadToEndWaitsForWhatADescendantWrites) {
  const std::vector<std::string> argv{"/bin/sh", "-c", "echo a; (sleep 1; echo b) &"};
  Result<SubprocessResult> child = runSubprocess(argv, {.output = ChildStream::kCapture});
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ(child->output, "a\n");
  Result<SubprocessResult> whole = runSubprocess(argv, {.output = ChildStream::kCapture, .readToEnd = true});
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->output, "a\nb\n");
}

// Past the cap the output is still read (a child blocked on a full pipe would
// never end) but no longer kept.
TEST(Subprocess, CapKeepsTheStartAndKeepsTheChildWriting) {
  constexpr std::size_t kCap = 64 * 1024;
  Result<SubprocessResult> ran =
      runSubprocess({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"},
                    {.output = ChildStream::kCapture, .errors = ChildStream::kCapture, .cap = kCap});
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(ran->succeeded()) << describeWaitStatus(ran->waitStatus);
  EXPECT_GE(ran->output.size(), kCap);
  EXPECT_LT(ran->output.size(), kCap + 4096);
  EXPECT_EQ(ran->errors, "done\n");
}

// A watched log arrives while the child runs: the child writes its first
// line, then goes on only once the watcher has seen that line (the watcher
// leaves a file behind, which the child looks for). Nothing is kept in the
// result meanwhile.
TEST(Subprocess, ErrorsGoToTheWatcherAsTheyAreWritten) {
  std::string dir = "/tmp/hb-subprocess-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string mark = dir + "/seen";
  std::string seen;
  SubprocessOptions options{.output = ChildStream::kCapture, .errors = ChildStream::kCapture};
  options.onErrors = [&](std::string_view piece) {
    seen += piece;
    if (seen.find("first\n") != std::string::npos) {
      if (FILE* f = std::fopen(mark.c_str(), "w")) std::fclose(f);
    }
  };
  const std::string script =
      "echo first >&2; i=0; while [ ! -e \"$1\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
      "if [ -e \"$1\" ]; then echo went-on >&2; else echo gave-up >&2; fi; echo out";
  Result<SubprocessResult> ran = runSubprocess({"/bin/sh", "-c", script, "sh", mark}, options);
  std::remove(mark.c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(ran->succeeded()) << describeWaitStatus(ran->waitStatus);
  EXPECT_EQ(seen, "first\nwent-on\n");
  EXPECT_EQ(ran->errors, "");
  EXPECT_EQ(ran->output, "out\n");
}

TEST(DescribeWaitStatus, Table) {
  const std::pair<int, std::string> rows[] = {
      {W_EXITCODE(0, 0), "exit status 0"},
      {W_EXITCODE(3, 0), "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_STOPCODE(SIGSTOP), "wait status 4991"},
  };
  for (const auto& [status, words] : rows) EXPECT_EQ(describeWaitStatus(status), words) << status;
}

}  // namespace
}  // namespace hb
