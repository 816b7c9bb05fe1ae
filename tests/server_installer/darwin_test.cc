/*
 * Drives the macOS installer backend against a root folder staged inside a temporary directory. A
 * RecordingRunner stands in for external commands, and a FakeHost records ownership changes and
 * holds the known user accounts. The Darwin fixture builds a Context from these with the output
 * stream, the root prefix, the effective uid, argv, the program's own path and the asset
 * Environment. runInstall prints one line per step and stops at the first failure, while
 * runUninstall and runStatus are checked the same way through recorded commands and printed text.
 * Free-standing tests cover parsing dscl's UID list, picking a service UID and reading the state
 * from launchctl print output.
 */
#include "server/installer/darwin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "fakes.h"

namespace hb::installer {
namespace {

using testing::ChownCall;
using testing::contents;
using testing::envOf;
using testing::modeOf;
using testing::RecordedCommand;
using testing::RecordingRunner;
using testing::FakeHost;
using testing::TempDir;
using testing::tree;
using testing::writeFile;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The plist the install step must write, compared byte for byte; its paths are those on the target
// system, without the staged root prefix.
constexpr const char* kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>net.hushbeacon.server</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>/Library/Application Support/HushBeacon/bin/hushbeacon</string>\n"
    "        <string>serve</string>\n"
    "        <string>--model</string>\n"
    "        <string>/Library/Application Support/HushBeacon/models/ggml-base.en.bin</string>\n"
    "        <string>--whisper-bin</string>\n"
    "        <string>/Library/Application Support/HushBeacon/bin/whisper-server</string>\n"
    "    </array>\n"
    "    <key>UserName</key>\n"
    "    <string>_hushbeacon</string>\n"
    "    <key>GroupName</key>\n"
    "    <string>_hushbeacon</string>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>KeepAlive</key>\n"
    "    <true/>\n"
    "    <key>StandardOutPath</key>\n"
    "    <string>/Library/Logs/HushBeacon/stdout.log</string>\n"
    "    <key>StandardErrorPath</key>\n"
    "    <string>/Library/Logs/HushBeacon/stderr.log</string>\n"
    "    <key>ProcessType</key>\n"
    "    <string>Background</string>\n"
    "</dict>\n"
    "</plist>\n";

// Text printed only after every step has succeeded.
constexpr const char* kDone =
    "\n"
    "Installation complete.\n"
    "The service is running as user \"_hushbeacon\" and advertising itself as _whisper._tcp on "
    "your LAN.\n"
    "Logs: /Library/Logs/HushBeacon\n";

// Step lines in the order runInstall prints them, each followed by ok or FAILED; the failure tests
// build their expected output from the first few entries.
const std::vector<std::string> kStepLines = {
    "→ create directories ... ",
    "→ ensure service user _hushbeacon ... ",
    "→ chown log dir to service user ... ",
    "→ copy hushbeacon binary ... ",
    "→ extract whisper-server binary ... ",
    "→ extract base model ... ",
    "→ write LaunchDaemon plist ... ",
    "→ load LaunchDaemon ... ",
};

std::string allStepsOk() {
  std::string s;
  for (const std::string& l : kStepLines) s += l + "ok\n";
  return s + kDone;
}

RecordedCommand cmd(std::vector<std::string> argv, Stdio stdio) { return {std::move(argv), stdio}; }

// The ten dscl -create commands, in order: three for the group, then seven for the user, with the
// given number used as the uid and as the primary gid. Each runs with combined output.
std::vector<RecordedCommand> dsclCreates(unsigned id) {
  std::string n = std::to_string(id);
  std::vector<RecordedCommand> out;
  for (auto args : std::vector<std::vector<std::string>>{
           {"/Groups/_hushbeacon"},
           {"/Groups/_hushbeacon", "PrimaryGroupID", n},
           {"/Groups/_hushbeacon", "RealName", "HushBeacon Service"},
           {"/Users/_hushbeacon"},
           {"/Users/_hushbeacon", "UniqueID", n},
           {"/Users/_hushbeacon", "PrimaryGroupID", n},
           {"/Users/_hushbeacon", "UserShell", "/usr/bin/false"},
           {"/Users/_hushbeacon", "RealName", "HushBeacon Service"},
           {"/Users/_hushbeacon", "NFSHomeDirectory", "/var/empty"},
           {"/Users/_hushbeacon", "IsHidden", "1"},
       }) {
    std::vector<std::string> argv = {"dscl", ".", "-create"};
    argv.insert(argv.end(), args.begin(), args.end());
    out.push_back({argv, Stdio::kCombined});
  }
  return out;
}

// Stdio modes differ per command: the listing reads stdout only, bootout's output is discarded,
// and bootstrap's combined output is what appears in its error message.
const RecordedCommand kListUIDs = cmd({"dscl", ".", "-list", "/Users", "UniqueID"}, Stdio::kStdout);
const RecordedCommand kBootout = cmd({"launchctl", "bootout", "system/net.hushbeacon.server"}, Stdio::kDiscard);
const RecordedCommand kBootstrap =
    cmd({"launchctl", "bootstrap", "system", "/Library/LaunchDaemons/net.hushbeacon.server.plist"}, Stdio::kCombined);

// A staged macOS root, the program to install in "dist" (with the base
// model beside it) and whisper-server named by the variable.
class Darwin : public ::testing::Test {
 public:
  void SetUp() override {
    oldMask_ = ::umask(022);
    // Staging runs before every test, so each test begins from an empty root.
    stage();
  }
  void TearDown() override { ::umask(oldMask_); }

  // An empty root, the files to install, a runner that lists some ids.
  void stage() {
    // stage is also called once per failure case. It wipes the root and resets the runner's
    // response and every record, so cases never see each other's files or calls.
    fs::remove_all(root());
    fs::create_directories(root() + "/Library/LaunchDaemons");
    writeFile(tmp_ / "dist/hushbeacon", "PROGRAM", 0755);
    writeFile(tmp_ / "dist/ggml-base.en.bin", "MODEL");
    writeFile(tmp_ / "ws/whisper-server", "WHISPER", 0700);
    fs::create_directories(tmp_ / "cwd");
    // The default UID list takes 250, 251 and 253 inside the service range, so the first free id
    // is 252, which FullInstall expects; every other command succeeds silently.
    runner_.respond = [](const std::vector<std::string>& argv) -> RunResult {
      if (argv.size() > 2 && argv[2] == "-list") {
        return {Ok(), "root 0\nnobody -2\n_www       70\n_a 250\n_b 251\n_c 253\n"};
      }
      return {Ok(), ""};
    };
    runner_.calls.clear();
    host_.chowns.clear();
    host_.users.clear();
    out_.str("");
  }

  std::string root() const { return tmp_ / "root"; }
  // Maps a path on the target system into the staged root.
  std::string at(const std::string& p) const { return root() + p; }

  // An euid of 0 means the process acts as root and needs no elevation; tests pass 501 for a
  // normal user. The model is found beside dist/hushbeacon, and whisper-server through the
  // variable.
  Context context(std::vector<std::string> argv = {"hushbeacon", "install"}, unsigned euid = 0) {
    return Context{
        runner_,
        host_,
        out_,
        root(),
        euid,
        std::move(argv),
        tmp_ / "dist/hushbeacon",
        {tmp_ / "dist/hushbeacon", tmp_ / "cwd", envOf({{"HUSHBEACON_WHISPER_BIN", tmp_ / "ws/whisper-server"}})},
        false};
  }

  TempDir tmp_;
  RecordingRunner runner_;
  FakeHost host_;
  std::ostringstream out_;
  DarwinBackend backend_;
  mode_t oldMask_ = 0;
};

TEST_F(Darwin, FullInstall) {
  Context ctx = context();
  Status st = runInstall(backend_, ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out_.str(), allStepsOk());

  // One UID listing, the ten creates with 252, then bootout before bootstrap.
  std::vector<RecordedCommand> expected = {kListUIDs};
  for (const RecordedCommand& c : dsclCreates(252)) expected.push_back(c);
  expected.push_back(kBootout);
  expected.push_back(kBootstrap);
  EXPECT_EQ(runner_.calls, expected);

  // The log folder goes to the new service user, and the plist to root.
  EXPECT_EQ(host_.chowns, (std::vector<ChownCall>{
                              {at("/Library/Logs/HushBeacon"), 252, 252},
                              {at("/Library/LaunchDaemons/net.hushbeacon.server.plist"), 0, 0},
                          }));
  EXPECT_EQ(contents(at("/Library/LaunchDaemons/net.hushbeacon.server.plist")), kPlist);
  const std::string app = "/Library/Application Support/HushBeacon";
  EXPECT_EQ(contents(at(app + "/bin/hushbeacon")), "PROGRAM");
  EXPECT_EQ(contents(at(app + "/bin/whisper-server")), "WHISPER");
  EXPECT_EQ(contents(at(app + "/models/ggml-base.en.bin")), "MODEL");
  // tree lists every entry under the root with its mode, with a trailing slash on directories.
  // whisper-server ends up 0755 though its source was 0700.
  EXPECT_THAT(
      tree(root()),
      ElementsAre("Library/ 0755", "Library/Application Support/ 0755", "Library/Application Support/HushBeacon/ 0755",
                  "Library/Application Support/HushBeacon/bin/ 0755",
                  "Library/Application Support/HushBeacon/bin/hushbeacon 0755",
                  "Library/Application Support/HushBeacon/bin/whisper-server 0755",
                  "Library/Application Support/HushBeacon/models/ 0755",
                  "Library/Application Support/HushBeacon/models/ggml-base.en.bin 0644", "Library/LaunchDaemons/ 0755",
                  "Library/LaunchDaemons/net.hushbeacon.server.plist 0644", "Library/Logs/ 0755",
                  "Library/Logs/HushBeacon/ 0755"));
}

TEST_F(Darwin, RepeatedInstallFromInstalledLocation) {
  {
    Context first = context();
    ASSERT_TRUE(runInstall(backend_, first).ok());
  }
  // The first run made the account; the installed program runs install again.
  host_.users["_hushbeacon"] = {"252", "252"};
  runner_.calls.clear();
  out_.str("");
  writeFile(tmp_ / "dist/ggml-base.en.bin", "NEWER MODEL");
  // New sources for both assets: whisper-server, named by the variable, is replaced, while the
  // model stays as it was first installed.
  writeFile(tmp_ / "ws/whisper-server", "WHISPER 2", 0700);
  const std::string installed = at("/Library/Application Support/HushBeacon/bin/hushbeacon");
  struct stat before {};
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);

  Context again = context();
  again.selfPath = installed;
  again.assets.executablePath = installed;
  Status st = runInstall(backend_, again);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out_.str(), allStepsOk());
  EXPECT_EQ(runner_.calls, (std::vector<RecordedCommand>{kBootout, kBootstrap}));  // no dscl
  struct stat after {};
  ASSERT_EQ(::stat(installed.c_str(), &after), 0);
  // The same inode shows the program was not copied onto itself.
  EXPECT_EQ(after.st_ino, before.st_ino) << "self-copy not skipped";
  EXPECT_EQ(contents(at("/Library/Application Support/HushBeacon/bin/whisper-server")), "WHISPER 2");
  EXPECT_EQ(contents(at("/Library/Application Support/HushBeacon/models/ggml-base.en.bin")), "MODEL");
  EXPECT_EQ(host_.chowns.back(), (ChownCall{at("/Library/LaunchDaemons/net.hushbeacon.server.plist"), 0, 0}));
}

TEST_F(Darwin, ExistingUserWithOddIds) {
  host_.users["_hushbeacon"] = {"301", "staff"};  // a non-numeric id counts as 0
  Context ctx = context();
  // An existing account's ids come from FakeHost and no command runs: 301 parses as the uid and
  // the non-numeric group becomes 0.
  Result<Ids> ids = backend_.ensureServiceUser(ctx);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->uid, 301u);
  EXPECT_EQ(ids->gid, 0u);
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(Darwin, FailingStepStopsTheInstallation) {
  struct Case {
    const char* what;
    std::function<void(Darwin&)> arrange;
    size_t okSteps;  // steps printed "ok" before the failing one
    std::string error;
    size_t commands;  // commands run in total
  };
  // The command counts trace the install: the UID listing makes 1, the ten creates bring it to 11,
  // and bootout and bootstrap to 13. A refused fourth user attribute stops after 1 + 3 group + 4
  // user commands = 8.
  const std::vector<Case> cases = {
      {"dscl refuses the group",
       [](Darwin& t) {
         t.runner_.respond = [](const std::vector<std::string>& argv) -> RunResult {
           // argv[2] is the dscl verb; the listing still succeeds, so the failure lands on the
           // first create.
           if (argv[2] == "-list") return {Ok(), "root 0\n"};
           return {Error("exit status 40"), "<main> attribute status: eDSPermissionError\n"};
         };
       },
       1,
       "ensure service user _hushbeacon: create group: dscl . -create /Groups/_hushbeacon: exit "
       "status 40: <main> attribute status: eDSPermissionError\n",
       2},
      {"dscl refuses the fourth user attribute",
       [](Darwin& t) {
         t.runner_.respond = [](const std::vector<std::string>& argv) -> RunResult {
           if (argv[2] == "-list") return {Ok(), "root 0\n"};
           if (argv.size() > 4 && argv[4] == "UserShell") return {Error("exit status 1"), "no\n"};
           return {Ok(), ""};
         };
       },
       1,
       "ensure service user _hushbeacon: create user: dscl . -create /Users/_hushbeacon UserShell "
       "/usr/bin/false: exit status 1: no\n",
       8},
      {"dscl cannot list users",
       [](Darwin& t) {
         t.runner_.respond = [](const std::vector<std::string>&) -> RunResult {
           return {Error("exec: \"dscl\": No such file or directory"), ""};
         };
       },
       1, "ensure service user _hushbeacon: exec: \"dscl\": No such file or directory", 1},
      {"whisper-server nowhere", [](Darwin& t) { fs::remove(t.tmp_ / "ws/whisper-server"); }, 4,
       "extract whisper-server binary: open " + std::string("{tmp}/ws/whisper-server") + ": No such file or directory",
       11},
      {"bootstrap fails",
       [](Darwin& t) {
         // Wraps the staged responder, so the UID list and the other commands behave as staged and
         // only bootstrap fails.
         auto list = t.runner_.respond;
         t.runner_.respond = [list](const std::vector<std::string>& argv) -> RunResult {
           if (argv[1] == "bootstrap") return {Error("exit status 5"), "Bootstrap failed: 5: Input/output error\n"};
           return list(argv);
         };
       },
       7, "load LaunchDaemon: launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error\n", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage();
    c.arrange(*this);
    Context ctx = context();
    Status st = runInstall(backend_, ctx);
    ASSERT_FALSE(st.ok());
    std::string error = c.error;
    // The {tmp} marker, 5 characters long, is replaced by the fixture's temporary path before
    // comparing.
    if (size_t p = error.find("{tmp}"); p != std::string::npos) error.replace(p, 5, tmp_.path());
    EXPECT_EQ(st.error().message(), error);
    std::string expectedOut;
    for (size_t i = 0; i < c.okSteps; ++i) expectedOut += kStepLines[i] + "ok\n";
    // The step at index okSteps is the one printed as FAILED.
    expectedOut += kStepLines[c.okSteps] + "FAILED\n";
    EXPECT_EQ(out_.str(), expectedOut);
    EXPECT_EQ(runner_.calls.size(), c.commands);
    // Earlier steps' results stay; later ones never ran.
    EXPECT_TRUE(fs::is_directory(at("/Library/Logs/HushBeacon")));
    // The plist exists only once the seventh step, which writes it, has completed.
    EXPECT_EQ(fs::exists(at("/Library/LaunchDaemons/net.hushbeacon.server.plist")), c.okSteps >= 7);
  }
}

TEST_F(Darwin, MissingSideFileKeepsItsSentinel) {
  Context ctx = context();
  // Without the variable, whisper-server is found nowhere. The step's prefix is added to the
  // message while the error still matches ErrAssetMissing.
  ctx.assets.getenv = envOf({});
  Status st = runInstall(backend_, ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(assets::ErrAssetMissing));
  EXPECT_EQ(st.error().message(),
            "extract whisper-server binary: whisper-server binary: embedded asset missing (expected "
            "next to installer, or set HUSHBEACON_WHISPER_BIN)");
}

TEST_F(Darwin, Uninstall) {
  {
    Context first = context();
    ASSERT_TRUE(runInstall(backend_, first).ok());
  }
  writeFile(at("/Library/Logs/HushBeacon/stderr.log"), "old log");
  runner_.calls.clear();
  out_.str("");
  // Every command failing changes nothing: uninstall never fails.
  runner_.respond = [](const std::vector<std::string>&) -> RunResult { return {Error("exit status 3"), "nope"}; };
  Context ctx = context({"hushbeacon", "uninstall"});
  // Uninstall reports success although every command failed. It removes the installed program
  // folder and the plist but keeps the log folder and its files.
  ASSERT_TRUE(runUninstall(backend_, ctx).ok());
  EXPECT_EQ(out_.str(),
            "Uninstalled.\n(Logs retained at /Library/Logs/HushBeacon — remove manually if "
            "desired.)\n");
  // The service is unloaded first, then the user is deleted before the group, each with its output
  // discarded.
  EXPECT_EQ(runner_.calls, (std::vector<RecordedCommand>{
                               kBootout,
                               cmd({"dscl", ".", "-delete", "/Users/_hushbeacon"}, Stdio::kDiscard),
                               cmd({"dscl", ".", "-delete", "/Groups/_hushbeacon"}, Stdio::kDiscard),
                           }));
  EXPECT_THAT(tree(root()), ElementsAre("Library/ 0755", "Library/Application Support/ 0755",
                                        "Library/LaunchDaemons/ 0755", "Library/Logs/ 0755",
                                        "Library/Logs/HushBeacon/ 0755", "Library/Logs/HushBeacon/stderr.log 0644"));
}

TEST_F(Darwin, Status) {
  struct Case {
    const char* what;
    bool installed;
    RunResult print;
    // The last three printed lines; the first two are the same in every case.
    std::string lines345;
  };
  const std::vector<Case> cases = {
      {"nothing installed",
       false,
       {Error("exit status 113"), "Could not find service \"net.hushbeacon.server\" in domain for system\n"},
       "binary:       not installed\ndaemon:       not registered\nruntime:      not loaded\n"},
      {"running",
       true,
       {Ok(), "system/net.hushbeacon.server = {\n\tactive count = 1\n\tstate = running\n\n\tprogram = x\n"},
       "binary:       installed\ndaemon:       registered\nruntime:      running\n"},
      {"loaded without a state line",
       true,
       {Ok(), "something else\n"},
       "binary:       installed\ndaemon:       registered\nruntime:      unknown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    if (c.installed) {
      writeFile(at("/Library/Application Support/HushBeacon/bin/hushbeacon"), "P", 0755);
      writeFile(at("/Library/LaunchDaemons/net.hushbeacon.server.plist"), kPlist);
    }
    runner_.calls.clear();
    // Every command gets the case's launchctl print result.
    runner_.respond = [&c](const std::vector<std::string>&) { return c.print; };
    out_.str("");
    // Status runs with euid 501, and the expected calls show it makes no attempt to elevate.
    Context ctx = context({"hushbeacon", "status"}, 501);
    runStatus(backend_, ctx);
    EXPECT_EQ(out_.str(),
              "install root: /Library/Application Support/HushBeacon\n"
              "plist:        /Library/LaunchDaemons/net.hushbeacon.server.plist\n" +
                  c.lines345);
    EXPECT_EQ(
        runner_.calls,
        (std::vector<RecordedCommand>{cmd({"launchctl", "print", "system/net.hushbeacon.server"}, Stdio::kCombined)}));
  }
}

TEST_F(Darwin, ElevatesThroughOsascriptWhenNotRoot) {
  for (const char* command : {"install", "uninstall"}) {
    SCOPED_TRACE(command);
    runner_.calls.clear();
    out_.str("");
    runner_.respond = [](const std::vector<std::string>&) -> RunResult {
      return {Error("exit status 1"), ""};  // the password prompt was cancelled
    };
    // The extra arguments hold a single quote, double quotes and a backslash to check the quoting:
    // each word is wrapped in single quotes, and an embedded single quote becomes '\''.
    Context ctx = context({"./hushbeacon", command, "O'Brien", "say \"hi\" \\o/"}, 501);
    ctx.selfPath = std::string("/Users/me/Downloads/hushbeacon");
    Status st = std::string(command) == "install" ? runInstall(backend_, ctx) : runUninstall(backend_, ctx);
    ASSERT_FALSE(st.ok());
    // The runner's error is returned unchanged, and only the notice before the prompt is printed.
    EXPECT_EQ(st.error().message(), "exit status 1");
    EXPECT_EQ(out_.str(),
              "HushBeacon needs admin privileges to install a system LaunchDaemon.\n"
              "A macOS password prompt will appear.\n");
    std::string shell =
        std::string("'/Users/me/Downloads/hushbeacon' '") + command + "' 'O'\\''Brien' 'say \"hi\" \\o/'";
    // reexecCommand gives the shell line. The osascript form then also doubles each backslash and
    // puts a backslash before each double quote, so the line fits inside the AppleScript string.
    EXPECT_EQ(shell, *reexecCommand(ctx));
    EXPECT_EQ(runner_.calls, (std::vector<RecordedCommand>{
                                 cmd({"osascript", "-e",
                                      std::string("do shell script \"'/Users/me/Downloads/hushbeacon' '") + command +
                                          "' 'O'\\\\''Brien' 'say \\\"hi\\\" \\\\o/'\" with administrator privileges"},
                                     Stdio::kInherit)}));
    EXPECT_FALSE(fs::exists(at("/Library/Logs")));  // nothing done as this user
  }

  Context lost = context({"hushbeacon"}, 501);
  // selfPath holds an error, so there is no program to re-run, and the error comes back with a
  // find self prefix.
  lost.selfPath = Error("readlink /proc/self/exe: No such file or directory");
  Status st = runInstall(backend_, lost);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "find self: readlink /proc/self/exe: No such file or directory");
}

TEST(DarwinUIDs, ListUIDs) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<long long> ids;
  };
  // Per the cases, the last whitespace-separated field of a line with at least two fields is taken
  // if it is a decimal integer, a leading sign allowed. CR counts as whitespace, the results are
  // sorted, and duplicates stay.
  const std::vector<Case> cases = {
      {"typical", "_amavisd                 83\nroot                     0\nnobody -2\n", {-2, 0, 83}},
      {"lines with fewer than two fields are skipped", "250\n\n   \nalone\nx 7\n", {7}},
      {"the last of many fields", "a b c 12\n", {12}},
      {"non-decimal last field", "x 12abc\ny 0x10\nz 1.5\nw +5\n", {5}},
      {"tabs and CRLF", "t\t\t9\r\nu  10\r\n", {9, 10}},
      {"duplicates kept, sorted", "a 5\nb 3\nc 5\n", {3, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner r;
    r.respond = [&c](const std::vector<std::string>&) -> RunResult { return {Ok(), c.output}; };
    Result<std::vector<long long>> ids = listUIDs(r);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, c.ids);
    EXPECT_EQ(r.calls, (std::vector<RecordedCommand>{kListUIDs}));
  }
  RecordingRunner failing;
  // The failing command's error is returned even though it printed a parsable line.
  failing.respond = [](const std::vector<std::string>&) -> RunResult {
    return {Error("exit status 71"), "partial 1\n"};
  };
  Result<std::vector<long long>> ids = listUIDs(failing);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().message(), "exit status 71");
}

TEST(DarwinUIDs, PickFreeServiceUID) {
  // Builds one listing line for each id in [from, to).
  auto taken = [](long long from, long long to) {
    std::string s;
    for (long long i = from; i < to; ++i) s += "u" + std::to_string(i) + " " + std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    const char* what;
    std::string output;
    std::optional<unsigned> id;
  };
  // The range is [250,450) and the lowest free id is chosen: with 250, 251 and 253 taken the pick
  // is 252, and taken(0, 449) leaves only 449. Once all 200 ids are taken, one at 450 does not
  // help.
  const std::vector<Case> cases = {
      {"250, 251 and 253 taken", "a 250\nb 251\nc 253\n", 252},
      {"none in range", "root 0\nuser 501\n", 250},
      {"only 449 left", taken(0, 449), 449},
      {"all of 250..449 taken", taken(250, 450), std::nullopt},
      {"450 is outside the range", taken(250, 450) + "x 450\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner r;
    r.respond = [&c](const std::vector<std::string>&) -> RunResult { return {Ok(), c.output}; };
    Result<unsigned> id = pickFreeServiceUID(r);
    if (c.id) {
      ASSERT_TRUE(id.ok()) << id.error().message();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().message(), "no free UID in [250,450)");
    }
  }
}

TEST(DarwinLaunchctl, ExtractState) {
  // The first line whose trimmed text starts with "state =" gives its value, trimmed of spaces and
  // CR, and an empty value stays empty. A line without the spaced form, one with other text before
  // "state", or no such line at all gives "unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"system/net.hushbeacon.server = {\n\tstate = running\n}\n", "running"},
      {"\tstate = waiting\n\tstate = running\n", "waiting"},
      {"   state =   spawn scheduled  \r\n", "spawn scheduled"},
      {"state =\n", ""},
      {"state=running\n", "unknown"},
      {"\tjob state = exited\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [output, state] : cases) {
    EXPECT_EQ(extractLaunchctlState(output), state) << output;
  }
}

}  // namespace
}  // namespace hb::installer
