/*
 * Table-driven test of the process runner. Each case runs an argv under one Stdio mode, then
 * checks the returned status message and the captured output. The cases cover the three capture
 * modes, a nonzero exit, death by signal, a missing program, and arguments full of shell
 * metacharacters. It ends by checking that commandLine joins argv with single spaces.
 */
#include <gtest/gtest.h>

#include "server/installer/command_runner.h"

namespace hb::installer {
namespace {

TEST(ProcessRunner, ResultsAndCapture) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    Stdio stdio;
    std::string error;  // empty = success
    std::string output;
  };
  // One line goes to each stream, so the three capture modes differ only in what reaches output.
  const std::string both = "echo out; echo err >&2";
  const std::vector<Case> cases = {
      {"combined capture", {"/bin/sh", "-c", both}, Stdio::kCombined, "", "out\nerr\n"},
      {"stdout only; stderr kept off", {"/bin/sh", "-c", both}, Stdio::kStdout, "", "out\n"},
      {"discarded", {"/bin/sh", "-c", both}, Stdio::kDiscard, "", ""},
      {"exit status with output", {"sh", "-c", "echo why; exit 3"}, Stdio::kCombined, "exit status 3", "why\n"},
      {"killed by a signal", {"/bin/sh", "-c", "kill -KILL $$"}, Stdio::kCombined, "signal: Killed", ""},
      {"program not found",
       {"hb-no-such-program"},
       Stdio::kCombined,
       "exec: \"hb-no-such-program\": No such file or directory",
       ""},
      {"arguments pass unchanged", {"printf", "%s|", "a b", "'\"$x", ""}, Stdio::kStdout, "", "a b|'\"$x||"},
  };
  auto runner = makeProcessRunner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = runner->run(c.argv, c.stdio);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().message();
    } else {
      // A failing ASSERT returns from the whole test and skips the remaining cases, so error() is
      // read only on a failed status.
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message(), c.error);
    }
    // Output is checked even when the run fails; "why\n" must survive exit 3.
    EXPECT_EQ(r.output, c.output);
  }
  EXPECT_EQ(commandLine({"dscl", ".", "-create", "/Users/x"}), "dscl . -create /Users/x");
}

}  // namespace
}  // namespace hb::installer
