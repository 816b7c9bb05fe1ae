// The elevated copy must receive exactly the arguments the user typed. These
// build the elevation command for random arguments and run it through the
// real /bin/sh (the AppleScript route after undoing its string escapes),
// with a stand-in program that prints what it received.
#include <gtest/gtest.h>

#include <random>

#include "fakes.h"
#include "server/installer/darwin.h"
#include "server/installer/linux.h"

namespace hb::installer {
namespace {

using testing::envOf;
using testing::FakeHost;
using testing::RecordingRunner;
using testing::TempDir;
using testing::writeFile;

// Reads an AppleScript string literal starting at s[0] == '"': backslash
// escapes \\ and \" (and \n, \t, \r, which applescriptQuote never makes
// but a literal may hold). Returns the value and the rest after the
// closing quote.
std::pair<std::string, std::string> unescapeAppleScript(const std::string& s) {
  EXPECT_EQ(s.at(0), '"');
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return {value, s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: value += n;
      }
      continue;
    }
    value += c;
  }
  ADD_FAILURE() << "unterminated literal: " << s;
  return {value, ""};
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class RandomText {
 public:
  explicit RandomText(uint64_t seed) : rng_(seed) {}
  // Mostly the characters that matter to the shell and to AppleScript,
  // sometimes any byte but NUL.
  std::string next(size_t maxLen, bool slashes = true) {
    static const std::string special = "'\"\\$()`;&|<>*?[]{}~#!= \t\n\r-%";
    static const std::vector<std::string> pieces = {"$(id)", "`id`", "'\\''", "\\\"", "→", "é"};
    size_t len = std::uniform_int_distribution<size_t>(0, maxLen)(rng_);
    std::string s;
    while (s.size() < len) {
      switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
        case 0: s += special[pick(special.size())]; break;
        case 1: s += pieces[pick(pieces.size())]; break;
        case 2: s += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(rng_)); break;
        default: s += static_cast<char>('a' + pick(26));
      }
    }
    if (!slashes) std::replace(s.begin(), s.end(), '/', '_');
    return s;
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prints its working directory, both side-file variables and every
    // argument, each ended by NUL.
    writeFile(tmp_ / "bin/echo-args",
              "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"${HUSHBEACON_WHISPER_BIN-unset}\" "
              "\"${HUSHBEACON_BASE_MODEL-unset}\" \"$@\"\n",
              0755);
  }

  std::vector<std::string> runShell(const std::string& command) {
    RunResult r = runner_->run({"/bin/sh", "-c", command}, Stdio::kStdout);
    EXPECT_TRUE(r.status.ok()) << r.status.error().message() << " for " << command;
    return splitNul(r.output);
  }

  TempDir tmp_;
  std::unique_ptr<CommandRunner> runner_ = makeProcessRunner();
  RecordingRunner recorder_;
  FakeHost host_;
  std::ostringstream out_;
};

TEST_F(Elevation, RandomArgumentsSurviveShellAndAppleScript) {
  RandomText gen(20240611);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> argv = {gen.next(8)};  // the program name is replaced
    size_t n = gen.pick(6);
    for (size_t i = 0; i < n; ++i) argv.push_back(gen.next(16));
    Context ctx{recorder_, host_, out_, "/", 501, argv, tmp_ / "bin/echo-args", {"", tmp_.path(), envOf({})}, false};
    SCOPED_TRACE("round " + std::to_string(round));

    Result<std::string> command = reexecCommand(ctx);
    ASSERT_TRUE(command.ok());
    std::vector<std::string> got = runShell(*command);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()),
              std::vector<std::string>(argv.begin() + 1, argv.end()));

    // The darwin route: what osascript is handed, unescaped as AppleScript
    // reads it, is the same shell command.
    recorder_.calls.clear();
    DarwinBackend darwin;
    ASSERT_TRUE(darwin.reexecAsRoot(ctx).ok());
    ASSERT_EQ(recorder_.calls.size(), 1u);
    const std::string& script = recorder_.calls[0].argv.at(2);
    const std::string head = "do shell script ";
    ASSERT_EQ(script.substr(0, head.size()), head);
    auto [literal, rest] = unescapeAppleScript(script.substr(head.size()));
    EXPECT_EQ(rest, " with administrator privileges");
    EXPECT_EQ(literal, *command);
  }
}

TEST_F(Elevation, LinuxCommandKeepsWorkingDirectoryAndVariables) {
  RandomText gen(7);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string dir = tmp_ / ("d" + gen.next(12, false));
    std::filesystem::create_directories(dir);
    std::string whisper = "w" + gen.next(16);
    std::string model = "m" + gen.next(16);
    std::vector<std::string> argv = {"hushbeacon", "install"};
    for (size_t i = gen.pick(4); i > 0; --i) argv.push_back(gen.next(16));
    Context ctx{recorder_,
                host_,
                out_,
                "/",
                1000,
                argv,
                tmp_ / "bin/echo-args",
                {"", dir, envOf({{"HUSHBEACON_WHISPER_BIN", whisper}, {"HUSHBEACON_BASE_MODEL", model}})},
                round % 2 == 0};

    recorder_.calls.clear();
    LinuxBackend backend;
    ASSERT_TRUE(backend.reexecAsRoot(ctx).ok());
    ASSERT_EQ(recorder_.calls.size(), 1u);
    const std::vector<std::string>& elevated = recorder_.calls[0].argv;
    ASSERT_EQ(elevated[0], ctx.hasTerminal ? "sudo" : "pkexec");
    ASSERT_EQ(elevated.size(), ctx.hasTerminal ? 5u : 4u);
    // Run what sudo/pkexec would run, minus the elevation.
    std::vector<std::string> got = runShell(elevated.back());
    std::vector<std::string> want = {dir, whisper, model};
    want.insert(want.end(), argv.begin() + 1, argv.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace hb::installer
