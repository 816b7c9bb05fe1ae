/*
 * Drives the Linux installer backend's install, uninstall and status paths against a staged root
 * in a temporary folder. LinuxStage supplies the recording runner, which answers as the account
 * tools and systemctl would, and the in-memory host. Each test checks the printed progress, the
 * exact ordered list of commands, the recorded sleeps and owner changes, and the resulting file
 * tree with its modes. Tables of cases swap the runner's answers to drive failing steps, the watch
 * after start, the status lines, state extraction and elevation through sudo or pkexec.
 */
#include "server/installer/linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux_staging.h"

namespace hb::installer {
namespace {

using testing::ChownCall;
using testing::contents;
using testing::envOf;
using testing::LinuxStage;
using testing::RecordedCommand;
using testing::tree;
using testing::writeFile;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The exact unit text the install must write, compared byte for byte. The Status test also writes
// it as an installed unit.
constexpr const char* kUnit =
    "[Unit]\n"
    "Description=HushBeacon whisper.cpp server (net.hushbeacon.server)\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=exec\n"
    "User=_hushbeacon\n"
    "Group=_hushbeacon\n"
    "# Set to --require-pairing to admit only clients paired with 'hushbeacon pair'.\n"
    "Environment=HUSHBEACON_ACCESS=\n"
    "ExecStart=/opt/hushbeacon/bin/hushbeacon serve --model "
    "/var/lib/hushbeacon/models/ggml-base.en.bin --whisper-bin /opt/hushbeacon/bin/whisper-server "
    "--state-dir /var/lib/hushbeacon/server --device auto $HUSHBEACON_ACCESS\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "StandardOutput=append:/var/log/hushbeacon/stdout.log\n"
    "StandardError=append:/var/log/hushbeacon/stderr.log\n"
    "NoNewPrivileges=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// One progress line per step, each ending in "ok". The repeat install in FullInstallIntoStagedRoot
// expects this same text, so the account step still prints its line when nothing is created.
constexpr const char* kInstallOutput =
    "→ create directories ... ok\n"
    "→ ensure service user _hushbeacon ... ok\n"
    "→ chown log dir to service user ... ok\n"
    "→ create state dir for service user ... ok\n"
    "→ copy hushbeacon binary ... ok\n"
    "→ extract whisper-server binary ... ok\n"
    "→ extract base model ... ok\n"
    "→ write system service unit ... ok\n"
    "→ enable and start system service ... ok\n"
    "\n"
    "Installation complete.\n"
    "The service is running as user \"_hushbeacon\" and advertising itself as _whisper._tcp on "
    "your LAN.\n"
    "Logs: /var/log/hushbeacon\n";

// groupadd runs with -f before useradd, both with combined output. These commands are absent
// whenever the host already knows the account.
const std::vector<RecordedCommand> kAccountCommands = {
    {{"groupadd", "--system", "-f", "_hushbeacon"}, Stdio::kCombined},
    {{"useradd", "--system", "--gid", "_hushbeacon", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
      "/usr/sbin/nologin", "--comment", "HushBeacon Service", "_hushbeacon"},
     Stdio::kCombined},
};
// Asks for NRestarts as well as the state, so the watch can notice a restart. Status asks without
// it.
const RecordedCommand kShow{
    {"systemctl", "show", "--property=LoadState,ActiveState,SubState,NRestarts", "net.hushbeacon.server.service"},
    Stdio::kStdout};
// The last 20 journal lines of the unit. StartedServiceMustStayActive expects it as the final
// command when the watch fails.
const RecordedCommand kJournal{{"journalctl", "-u", "net.hushbeacon.server.service", "-n", "20", "--no-pager"},
                               Stdio::kCombined};
// Started, then watched: a look every 0.5 s for 3 s.
const std::vector<RecordedCommand> kLoadCommands = {
    {{"systemctl", "daemon-reload"}, Stdio::kCombined},
    {{"systemctl", "enable", "net.hushbeacon.server.service"}, Stdio::kCombined},
    {{"systemctl", "restart", "net.hushbeacon.server.service"}, Stdio::kCombined},
    kShow,
    kShow,
    kShow,
    kShow,
    kShow,
    kShow,
    kShow,
};

// Takes the first list by value so the shared constants stay unchanged.
std::vector<RecordedCommand> concat(std::vector<RecordedCommand> a, const std::vector<RecordedCommand>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Linux, FullInstallIntoStagedRoot) {
  LinuxStage s;
  Context ctx = s.context();
  // The default context has euid 0 and argv "install", so the install runs directly instead of
  // re-executing through sudo.
  Status st = runInstall(s.backend, ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(s.out.str(), kInstallOutput);
  EXPECT_EQ(s.runner.calls, concat(kAccountCommands, kLoadCommands));
  // Seven looks with a 500 ms sleep between each pair give six sleeps, 3 s in all.
  EXPECT_EQ(s.slept, std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(500)));
  // The log and state folders go to 998:997, which the stage's useradd answer put in the user
  // database; the unit goes to root, 0:0.
  EXPECT_EQ(s.host.chowns, (std::vector<ChownCall>{
                               {s.at("/var/log/hushbeacon"), 998, 997},
                               {s.at("/var/lib/hushbeacon/server"), 998, 997},
                               {s.at("/etc/systemd/system/net.hushbeacon.server.service"), 0, 0},
                           }));
  EXPECT_EQ(contents(s.at("/etc/systemd/system/net.hushbeacon.server.service")), kUnit);
  EXPECT_EQ(contents(s.at("/opt/hushbeacon/bin/hushbeacon")), "PROGRAM");
  EXPECT_EQ(contents(s.at("/opt/hushbeacon/bin/whisper-server")), "WHISPER");
  EXPECT_EQ(contents(s.at("/var/lib/hushbeacon/models/ggml-base.en.bin")), "MODEL");
  // Only the state folder is 0700. Other folders are 0755, the two programs 0755, the unit and the
  // model 0644.
  EXPECT_THAT(
      tree(s.root()),
      ElementsAre("etc/ 0755", "etc/systemd/ 0755", "etc/systemd/system/ 0755",
                  "etc/systemd/system/net.hushbeacon.server.service 0644", "opt/ 0755", "opt/hushbeacon/ 0755",
                  "opt/hushbeacon/bin/ 0755", "opt/hushbeacon/bin/hushbeacon 0755",
                  "opt/hushbeacon/bin/whisper-server 0755", "var/ 0755", "var/lib/ 0755", "var/lib/hushbeacon/ 0755",
                  "var/lib/hushbeacon/models/ 0755", "var/lib/hushbeacon/models/ggml-base.en.bin 0644",
                  "var/lib/hushbeacon/server/ 0700", "var/log/ 0755", "var/log/hushbeacon/ 0755"));

  // Again, from the installed program, with the account in place: nothing
  // is created, the model stays, the service is reloaded.
  s.runner.calls.clear();
  s.out.str("");
  // A different model in dist shows that a second install keeps the model already in place
  // (checked at the end).
  writeFile(s.tmp / "dist/ggml-base.en.bin", "NEWER MODEL");
  Context again = s.context();
  // The second run copies the program from its installed location onto itself and must still
  // succeed.
  again.selfPath = s.at("/opt/hushbeacon/bin/hushbeacon");
  ASSERT_TRUE(runInstall(s.backend, again).ok());
  EXPECT_EQ(s.out.str(), kInstallOutput);
  // Only the start commands appear: reset was not called, so host.users still holds the account
  // from the first run and neither groupadd nor useradd runs.
  EXPECT_EQ(s.runner.calls, kLoadCommands);
  EXPECT_EQ(contents(s.at("/var/lib/hushbeacon/models/ggml-base.en.bin")), "MODEL");
}

// Regression: under sudo with umask 077 the folders and copies came out
// 0700/0600, the service account could not read its program or model, and
// the service restarted forever. Every mode is now set explicitly, and a
// repeated install repairs what an earlier one left too tight.
TEST(Linux, ModesDoNotDependOnTheUmask) {
  const std::vector<std::string> expected = {// The stage's own /etc, made under this umask, is the system's and
                                             // left as it is; every folder the install creates is 0755.
                                             "etc/ 0700",
                                             "etc/systemd/ 0700",
                                             "etc/systemd/system/ 0700",
                                             "etc/systemd/system/net.hushbeacon.server.service 0644",
                                             "opt/ 0755",
                                             "opt/hushbeacon/ 0755",
                                             "opt/hushbeacon/bin/ 0755",
                                             "opt/hushbeacon/bin/hushbeacon 0755",
                                             "opt/hushbeacon/bin/whisper-server 0755",
                                             "var/ 0755",
                                             "var/lib/ 0755",
                                             "var/lib/hushbeacon/ 0755",
                                             "var/lib/hushbeacon/models/ 0755",
                                             "var/lib/hushbeacon/models/ggml-base.en.bin 0644",
                                             "var/lib/hushbeacon/server/ 0700",
                                             "var/log/ 0755",
                                             "var/log/hushbeacon/ 0755"};
  // The stage's constructor sets this umask before reset, so the stage's own /etc folders come out
  // 0700, as the expected list shows.
  LinuxStage s(077);
  {
    Context ctx = s.context();
    ASSERT_TRUE(runInstall(s.backend, ctx).ok()) << s.out.str();
    EXPECT_EQ(tree(s.root()), expected);
  }
  // An earlier install under the old code: tight folders, a tight model, a
  // temporary copy left behind by an interrupted run.
  for (const char* dir : {"/opt/hushbeacon", "/opt/hushbeacon/bin", "/var/lib/hushbeacon", "/var/lib/hushbeacon/models",
                          "/var/log/hushbeacon"}) {
    fs::permissions(s.at(dir), fs::perms(0700));
  }
  fs::permissions(s.at("/var/lib/hushbeacon/models/ggml-base.en.bin"), fs::perms(0600));
  // The expected tree has no .tmp entry, so the second install must remove this leftover.
  writeFile(s.at("/opt/hushbeacon/bin/whisper-server.tmp"), "half", 0600);
  Context again = s.context();
  ASSERT_TRUE(runInstall(s.backend, again).ok()) << s.out.str();
  EXPECT_EQ(tree(s.root()), expected);
}

// Regression: a service that cannot start (unreadable model, crash) was
// restarted forever while "Installation complete" was printed. The started
// service is watched for 3 s; one that is not up and steady fails the step
// with the service manager's and the program's last log lines.
TEST(Linux, StartedServiceMustStayActive) {
  const std::string active = "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n";
  struct Case {
    const char* what;
    std::vector<std::string> shows;  // the answers in turn; the last repeats
    std::string state;               // empty: the install succeeds
    // How many times systemctl show is expected to be called.
    size_t looks;
  };
  // "still starting after 3 s" takes 7 looks, one at start and one after each of the six sleeps,
  // then fails. "starting, then up" also takes 7, so the watch runs the full window even once the
  // service is active. "failed" and auto-restart fail at the first look. A rise in NRestarts from
  // 0 to 1 fails with ", restarted".
  const std::vector<Case> cases = {
      {"exits at once and waits to be restarted",
       {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nNRestarts=1\n"},
       "activating (auto-restart)",
       1},
      {"failed", {"LoadState=loaded\nActiveState=failed\nSubState=failed\nNRestarts=0\n"}, "failed (failed)", 1},
      {"restarted between two looks",
       {active, "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=1\n"},
       "active (running), restarted",
       2},
      {"still starting after 3 s",
       {"LoadState=loaded\nActiveState=activating\nSubState=start\nNRestarts=0\n"},
       "activating (start)",
       7},
      {"systemctl show fails", {""}, "unknown (exit status 1)", 1},
      {"starting, then up", {"LoadState=loaded\nActiveState=activating\nSubState=start\nNRestarts=0\n", active}, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxStage s;
    // A prior stderr log; the failure message must quote its whole content after the journal
    // lines.
    writeFile(s.at("/var/log/hushbeacon/stderr.log"), "old line\nopen model: Permission denied\n");
    size_t looks = 0;
    // Replaces the stage's answers but keeps useradd creating the account, so the install reaches
    // the start step.
    s.runner.respond = [&](const std::vector<std::string>& argv) -> RunResult {
      if (argv[0] == "useradd") s.host.users["_hushbeacon"] = {"998", "997"};
      if (argv[0] == "journalctl") return {Ok(), "Main process exited, code=exited, status=1/FAILURE\n"};
      if (argv[0] == "systemctl" && argv[1] == "show") {
        // looks counts the show calls and picks the next answer; once past the end, the last
        // answer repeats. With two answers, looks 2 and later use index 1.
        const std::string& out = c.shows[std::min(looks++, c.shows.size() - 1)];
        // An empty entry makes show fail with "exit status 1", which the expected state reports as
        // "unknown (exit status 1)".
        if (out.empty()) return {Error("exit status 1"), ""};
        return {Ok(), out};
      }
      return {Ok(), ""};
    };
    Context ctx = s.context();
    Status st = runInstall(s.backend, ctx);
    EXPECT_EQ(looks, c.looks);
    EXPECT_LE(s.slept.size(), 6u);  // never longer than the 3 s
    if (c.state.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      EXPECT_NE(s.out.str().find("Installation complete."), std::string::npos);
      continue;
    }
    ASSERT_FALSE(st.ok());
    // The message is made of the step name, the state in parentheses, the journal output, and then
    // the stderr log path followed by its content.
    EXPECT_EQ(st.error().message(), "enable and start system service: the service does not stay running (" + c.state +
                                        "); its last log lines:\n"
                                        "Main process exited, code=exited, status=1/FAILURE\n"
                                        "/var/log/hushbeacon/stderr.log:\n"
                                        "old line\nopen model: Permission denied\n");
    EXPECT_TRUE(s.out.str().ends_with("→ enable and start system service ... FAILED\n")) << s.out.str();
    EXPECT_EQ(s.out.str().find("Installation complete"), std::string::npos);
    EXPECT_EQ(s.runner.calls.back(), kJournal);
  }
}

// Each case fails one step and checks the full error text and that the output ends with that
// step's FAILED line.
TEST(Linux, FailingSteps) {
  struct Case {
    const char* what;
    std::function<RunResult(const std::vector<std::string>&)> respond;
    bool useraddMakesAccount;
    std::string failedLine;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"useradd refuses",
       [](const std::vector<std::string>& argv) -> RunResult {
         // The error quotes the full useradd command line joined by spaces, then the exit status,
         // then the tool's output.
         if (argv[0] == "useradd") return {Error("exit status 9"), "useradd: user '_hushbeacon' already exists\n"};
         return {Ok(), ""};
       },
       false, "→ ensure service user _hushbeacon ... FAILED\n",
       "ensure service user _hushbeacon: create user: useradd --system --gid _hushbeacon "
       "--no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment HushBeacon "
       "Service _hushbeacon: exit status 9: useradd: user '_hushbeacon' already exists\n"},
      {"useradd claims success but no account appears",
       [](const std::vector<std::string>&) -> RunResult {
         // Every command succeeds, but useraddMakesAccount is false, so the lookup after useradd
         // still finds no account.
         return {Ok(), ""};
       },
       false, "→ ensure service user _hushbeacon ... FAILED\n",
       "ensure service user _hushbeacon: create user: _hushbeacon not found after useradd"},
      {"no systemd as PID 1",
       [](const std::vector<std::string>& argv) -> RunResult {
         // daemon-reload is the first systemctl command the start step runs, so the error names
         // it.
         if (argv[0] == "systemctl") {
           return {Error("exit status 1"),
                   "System has not been booted with systemd as init system (PID 1). Can't operate.\n"};
         }
         return {Ok(), ""};
       },
       true, "→ enable and start system service ... FAILED\n",
       "enable and start system service: systemctl daemon-reload: exit status 1: System has not "
       "been booted with systemd as init system (PID 1). Can't operate.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxStage s;
    // Adds the account on useradd only when the case asks for it, then returns the case's own
    // answer.
    s.runner.respond = [&](const std::vector<std::string>& argv) {
      if (argv[0] == "useradd" && c.useraddMakesAccount) s.host.users["_hushbeacon"] = {"998", "997"};
      return c.respond(argv);
    };
    Context ctx = s.context();
    Status st = runInstall(s.backend, ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(s.out.str().ends_with(c.failedLine)) << s.out.str();
  }
}

TEST(Linux, Uninstall) {
  LinuxStage s;
  {
    Context ctx = s.context();
    ASSERT_TRUE(runInstall(s.backend, ctx).ok());
  }
  // A log written after the install must survive uninstall, as the final tree shows.
  writeFile(s.at("/var/log/hushbeacon/stdout.log"), "log");
  s.runner.calls.clear();
  s.out.str("");
  // Every command now fails, yet uninstall must succeed: the stop, disable, reload and account
  // removals all run with discarded output and their results do not fail it.
  s.runner.respond = [](const std::vector<std::string>&) -> RunResult { return {Error("exit status 1"), ""}; };
  Context ctx = s.context({"hushbeacon", "uninstall"});
  ASSERT_TRUE(runUninstall(s.backend, ctx).ok());
  EXPECT_EQ(s.out.str(), "Uninstalled.\n(Logs retained at /var/log/hushbeacon — remove manually if desired.)\n");
  EXPECT_EQ(s.runner.calls, (std::vector<RecordedCommand>{
                                {{"systemctl", "stop", "net.hushbeacon.server.service"}, Stdio::kDiscard},
                                {{"systemctl", "disable", "net.hushbeacon.server.service"}, Stdio::kDiscard},
                                {{"systemctl", "daemon-reload"}, Stdio::kDiscard},
                                {{"userdel", "_hushbeacon"}, Stdio::kDiscard},
                                {{"groupdel", "_hushbeacon"}, Stdio::kDiscard},
                            }));
  // The unit, /opt/hushbeacon and /var/lib/hushbeacon are gone. The parents opt/ and var/lib/ and
  // the log folder with its file remain.
  EXPECT_THAT(tree(s.root()), ElementsAre("etc/ 0755", "etc/systemd/ 0755", "etc/systemd/system/ 0755", "opt/ 0755",
                                          "var/ 0755", "var/lib/ 0755", "var/log/ 0755", "var/log/hushbeacon/ 0755",
                                          "var/log/hushbeacon/stdout.log 0644"));
}

TEST(Linux, Status) {
  const RunResult notFound{Ok(), "LoadState=not-found\nActiveState=inactive\nSubState=dead\n"};
  // A failed systemctl show prints the same lines as nothing installed.
  const RunResult noSystemd{Error("exit status 1"), ""};
  const RunResult running{Ok(), "LoadState=loaded\nActiveState=active\nSubState=running\n"};
  struct Case {
    const char* what;
    bool installed;
    RunResult show;
    std::string lines345;
  };
  const std::vector<Case> cases = {
      {"nothing installed", false, notFound,
       "binary:       not installed\ndaemon:       not registered\nruntime:      not loaded\n"},
      {"no systemd as PID 1", false, noSystemd,
       "binary:       not installed\ndaemon:       not registered\nruntime:      not loaded\n"},
      {"running", true, running, "binary:       installed\ndaemon:       registered\nruntime:      active (running)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxStage s;
    if (c.installed) {
      writeFile(s.at("/opt/hushbeacon/bin/hushbeacon"), "P", 0755);
      writeFile(s.at("/etc/systemd/system/net.hushbeacon.server.service"), kUnit);
    }
    s.runner.respond = [&c](const std::vector<std::string>&) { return c.show; };
    // With euid 1000 status runs without elevation; the only command recorded is the show.
    Context ctx = s.context({"hushbeacon", "status"}, 1000);
    runStatus(s.backend, ctx);
    EXPECT_EQ(s.out.str(),
              "install root: /opt/hushbeacon\n"
              "unit:         /etc/systemd/system/net.hushbeacon.server.service\n" +
                  c.lines345);
    EXPECT_EQ(s.runner.calls,
              (std::vector<RecordedCommand>{
                  {{"systemctl", "show", "--property=LoadState,ActiveState,SubState", "net.hushbeacon.server.service"},
                   Stdio::kStdout}}));
  }
}

// A LoadState other than "loaded", or none at all as in the empty case, gives "not loaded".
// Otherwise the result is ActiveState, with SubState in parentheses when present, and "unknown"
// without ActiveState. Line order does not matter.
TEST(Linux, ExtractSystemdState) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\n", "active (running)"},
      {"ActiveState=activating\nSubState=auto-restart\nLoadState=loaded\n", "activating (auto-restart)"},
      {"LoadState=loaded\nActiveState=failed\n", "failed"},
      {"LoadState=loaded\n", "unknown"},
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", "not loaded"},
      {"LoadState=masked\nActiveState=inactive\n", "not loaded"},
      {"", "not loaded"},
  };
  for (const auto& [output, state] : cases) EXPECT_EQ(extractSystemdState(output), state) << output;
}

TEST(Linux, ElevatesThroughSudoOrPkexec) {
  LinuxStage s;
  s.runner.respond = [](const std::vector<std::string>&) -> RunResult { return {Ok(), ""}; };
  // euid 1000 makes both install and uninstall re-execute. "it's" checks quoting of an embedded
  // single quote.
  Context ctx = s.context({"hushbeacon", "install", "it's"}, 1000);
  ctx.selfPath = std::string("/home/me/hushbeacon");
  ctx.assets.workingDir = "/home/me/my dir";
  // The empty whisper variable is not passed on; only the non-empty model variable appears in the
  // shell line.
  ctx.assets.getenv = envOf({{"HUSHBEACON_WHISPER_BIN", ""}, {"HUSHBEACON_BASE_MODEL", "/m/x'y.bin"}});
  // Each word is single-quoted and an inner quote becomes '\'', so it's gives 'it'\''s'. The line
  // first changes to the working directory.
  const std::string shell =
      "cd '/home/me/my dir' && HUSHBEACON_BASE_MODEL='/m/x'\\''y.bin' '/home/me/hushbeacon' "
      "'install' 'it'\\''s'";
  ASSERT_TRUE(runInstall(s.backend, ctx).ok());
  // Without a terminal pkexec is used instead of sudo, and it is given no "--".
  ctx.hasTerminal = false;
  ASSERT_TRUE(runUninstall(s.backend, ctx).ok());
  // Both shell lines are identical because the same context, with argv "install it's", is
  // re-executed for uninstall too.
  EXPECT_EQ(s.runner.calls, (std::vector<RecordedCommand>{
                                {{"sudo", "--", "/bin/sh", "-c", shell}, Stdio::kInherit},
                                {{"pkexec", "/bin/sh", "-c", shell}, Stdio::kInherit},
                            }));
  const std::string prompt =
      "HushBeacon needs admin privileges to install a system service.\n"
      "A password prompt will appear.\n";
  // The prompt is printed once before each elevation.
  EXPECT_EQ(s.out.str(), prompt + prompt);
  // No install folder exists, so neither call changed files as the unprivileged user.
  EXPECT_FALSE(fs::exists(s.at("/opt")));  // nothing done as this user
}

}  // namespace
}  // namespace hb::installer
