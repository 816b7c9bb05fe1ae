// The local server's Linux adapters without a service manager: the unit text
// against the packaged template, ExecStart and Exec quoting, the systemd
// adapter against recorded systemctl answers, the autostart entry on a
// temporary configuration folder, and the command runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/linux/process/posix_processes.h"
#include "app/linux/systemd/systemd_user_service.h"
#include "app/linux/xdg/xdg_autostart.h"
#include "app/testing/temp_dir.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

using testing::TempDir;

// Replaces only the first occurrence of the model argument; a template without it comes back
// unchanged. It builds the expected unit when the model does not sit at the home location.
std::string replaceModel(std::string templ, const std::string& model) {
  const auto at = templ.find(kUnitModelArg);
  if (at != std::string::npos) templ.replace(at, kUnitModelArg.size(), model);
  return templ;
}

// Reads the whole file as bytes; a missing file gives an empty string, which the template check
// below guards against.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unit text built into the program must equal the packaged template byte for byte. With the
// model at its home location, the generated unit is that template with only the two program paths
// filled in.
TEST(ServerUnitTest, GeneratedUnitIsThePackagedTemplateFilledIn) {
  const std::string templ = slurp(HB_SOURCE_DIR "/packaging/systemd/net.hushbeacon.server.service.in");
  ASSERT_FALSE(templ.empty());
  EXPECT_EQ(serverUnitTemplate(), templ);
  ServerPaths p;
  p.serverBin = "/usr/bin/hushbeacon";
  p.whisperBin = "/usr/lib/hushbeacon/whisper-server";
  p.modelFile = p.homeModelFile = "/home/me/.local/share/HushBeacon/models/active.bin";
  EXPECT_EQ(serverUnitText(p), fillUnitTemplate(templ, "/usr/bin/hushbeacon", "/usr/lib/hushbeacon/whisper-server"));

  // Models elsewhere (XDG_DATA_HOME set): the unit names them; paths with blanks are quoted.
  p.serverBin = "/opt/My Build/hushbeacon";
  p.modelFile = "/data/HushBeacon/models/active.bin";
  // The server path with a blank is quoted, while the whisper-server path, which needs nothing,
  // stays bare.
  EXPECT_EQ(serverUnitText(p), fillUnitTemplate(replaceModel(templ, p.modelFile), "\"/opt/My Build/hushbeacon\"",
                                                "/usr/lib/hushbeacon/whisper-server"));
}

TEST(ServerUnitTest, ExecStartWordsAreQuotedOnlyWhenNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/hushbeacon", "/usr/bin/hushbeacon"},
      {"/home/me/My Builds/hushbeacon", "\"/home/me/My Builds/hushbeacon\""},
      {"/opt/50%/x", "/opt/50%%/x"},
      {"/opt/$HOME/x", "/opt/$$HOME/x"},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/a;b", "\"/opt/a;b\""},
  };
  // Streaming the input path makes a failing case name itself.
  for (const auto& [path, word] : cases) EXPECT_EQ(systemdExecWord(path), word) << path;
}

// Answers systemctl as a user manager would, from a table the test sets.
class FakeSystemctl final : public CommandRunner {
 public:
  // Joins argv with single spaces into one recorded line, so tests compare whole command lines.
  // argv[2] is the verb that follows "systemctl --user". With down set, every command fails the
  // way it does when no user manager is reachable.
  CommandResult run(const std::vector<std::string>& argv) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (down) return {Error("exit status 1"), "", "Failed to connect to bus: No medium found"};
    // show always reports LoadState=loaded; the other two properties come from fields the test
    // sets.
    if (argv.size() > 2 && argv[2] == "show") {
      return {Ok(), "LoadState=loaded\nUnitFileState=" + fileState + "\nActiveState=" + activeState + "\n", ""};
    }
    // Only the verb named in failing fails; while failing is empty, no verb used here matches it.
    if (argv.size() > 2 && argv[2] == failing) return {Error("exit status 1"), "", "Job failed: denied"};
    return {Ok(), "", ""};
  }
  std::vector<std::string> calls;
  std::string fileState = "disabled";
  std::string activeState = "inactive";
  std::string failing;
  bool down = false;
};

class SystemdUserServiceTest : public ::testing::Test {
 protected:
  // Writes two stub program files so registration finds both programs; the tests create bin and
  // lib before calling. The packaged unit path is only set here, and a test writes that file when
  // it needs it.
  ServerPaths paths(bool packaged) {
    ServerPaths p;
    p.serverBin = dir_.write("bin/hushbeacon", "#!");
    p.whisperBin = dir_.write("lib/whisper-server", "#!");
    p.userUnit = dir_.file("config/systemd/user/net.hushbeacon.server.service");
    if (packaged) p.packagedUnit = dir_.file("lib/net.hushbeacon.server.service");
    return p;
  }
  TempDir dir_;
  // One fake serves the whole test, so calls keeps growing until a test clears it.
  FakeSystemctl systemctl_;
};

TEST_F(SystemdUserServiceTest, RegisterWritesTheUnitThenReloadsEnablesStartsAndUnregisterUndoesIt) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::filesystem::create_directories(dir_.path() / "lib");
  SystemdUserService s(systemctl_, paths(false));
  // Before registering, the fake reports disabled and inactive and no unit file exists, so the
  // service counts as not registered.
  EXPECT_EQ(s.status(), ServiceStatus::notRegistered);
  ASSERT_TRUE(s.registerService().ok());
  EXPECT_EQ(slurp(s.paths().userUnit), serverUnitText(s.paths()));
  // The list holds every call since construction, including any made by the status() call above.
  // It has a single show; daemon-reload comes before enable so the manager reads the new file,
  // then start.
  const std::vector<std::string> registered{
      "systemctl --user show --property=LoadState,UnitFileState,ActiveState -- net.hushbeacon.server.service",
      "systemctl --user daemon-reload", "systemctl --user enable -- net.hushbeacon.server.service",
      "systemctl --user start -- net.hushbeacon.server.service"};
  EXPECT_EQ(systemctl_.calls, registered);
  // Status follows the manager's answers once the unit file exists.
  systemctl_.fileState = "enabled";
  systemctl_.activeState = "active";
  EXPECT_EQ(s.status(), ServiceStatus::enabled);

  // Cleared so the check below sees only what unregistering runs.
  systemctl_.calls.clear();
  ASSERT_TRUE(s.unregisterService().ok());
  // disable --now stops and disables in one command; the reload follows, and the unit file is
  // removed.
  EXPECT_EQ(systemctl_.calls,
            (std::vector<std::string>{"systemctl --user disable --now -- net.hushbeacon.server.service",
                                      "systemctl --user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(s.paths().userUnit));
}

// A unit that failed for good (the server died until the manager's start
// limit) reads as stopped, not as enabled-and-starting for ever.
TEST_F(SystemdUserServiceTest, StatusMapping) {
  struct Case {
    const char* name;
    bool packaged, fileThere, down;
    std::string fileState, activeState;
    ServiceStatus want;
  };
  // enabled with active or activating reads as enabled, and failed reads as not registered
  // whatever the file state. An enabled unit whose file is gone, a missing packaged unit, or a
  // manager that does not answer reads as not found.
  const Case cases[] = {
      {"own unit enabled", false, true, false, "enabled", "active", ServiceStatus::enabled},
      {"own unit enabled, starting or between restarts", false, true, false, "enabled", "activating",
       ServiceStatus::enabled},
      {"own unit enabled, failed", false, true, false, "enabled", "failed", ServiceStatus::notRegistered},
      {"own unit disabled", false, true, false, "disabled", "inactive", ServiceStatus::notRegistered},
      {"own unit disabled, failed", false, true, false, "disabled", "failed", ServiceStatus::notRegistered},
      {"own unit never written", false, false, false, "", "inactive", ServiceStatus::notRegistered},
      {"enabled but the file is gone", false, false, false, "enabled", "active", ServiceStatus::notFound},
      {"packaged unit enabled", true, true, false, "enabled", "active", ServiceStatus::enabled},
      {"packaged unit enabled, failed", true, true, false, "enabled", "failed", ServiceStatus::notRegistered},
      {"packaged unit disabled", true, true, false, "disabled", "inactive", ServiceStatus::notRegistered},
      {"packaged unit missing", true, false, false, "", "inactive", ServiceStatus::notFound},
      {"no manager answers", false, true, true, "enabled", "active", ServiceStatus::notFound},
  };
  // Each case gets a fresh folder but shares the fixture's fake, so every fake field, down
  // included, is set again per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerPaths p;
    p.userUnit = dir.file("user.service");
    if (c.packaged) p.packagedUnit = dir.file("packaged.service");
    // Only the file that the case's kind of unit uses is written.
    if (c.fileThere) dir.write(c.packaged ? "packaged.service" : "user.service", "[Unit]\n");
    systemctl_.fileState = c.fileState;
    systemctl_.activeState = c.activeState;
    systemctl_.down = c.down;
    SystemdUserService s(systemctl_, p);
    EXPECT_EQ(s.status(), c.want);
  }
}

TEST_F(SystemdUserServiceTest, FailuresNameTheCommandAndWhatWentWrong) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::filesystem::create_directories(dir_.path() / "lib");
  ServerPaths p = paths(false);
  // A missing whisper-server program fails registration, and the message names the environment
  // variable that overrides its location.
  p.whisperBin = dir_.file("lib/missing-whisper");
  auto missing = SystemdUserService(systemctl_, p).registerService();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("HUSHBEACON_WHISPER_BIN"), std::string::npos);

  // The message is the full command line, then ": ", then what the command wrote to its errors.
  systemctl_.failing = "enable";
  auto refused = SystemdUserService(systemctl_, paths(false)).registerService();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "systemctl --user enable -- net.hushbeacon.server.service: Job failed: denied");

  // The packaged unit is used as it is: nothing is written.
  systemctl_.failing.clear();
  // The refused registration may have left the user unit behind; removing it lets the check below
  // show that the packaged path writes none.
  std::filesystem::remove(dir_.file("config/systemd/user/net.hushbeacon.server.service"));
  ServerPaths packaged = paths(true);
  dir_.write("lib/net.hushbeacon.server.service", "[Unit]\n");
  ASSERT_TRUE(SystemdUserService(systemctl_, packaged).registerService().ok());
  EXPECT_FALSE(std::filesystem::exists(packaged.userUnit));
  ASSERT_TRUE(SystemdUserService(systemctl_, packaged).unregisterService().ok());
  EXPECT_TRUE(std::filesystem::exists(packaged.packagedUnit));  // never ours to remove
}

// A path holding CR, LF or another control character would split its
// ExecStart line (systemd ends lines at CR too) and inject directives.
TEST_F(SystemdUserServiceTest, PathsWithControlCharactersAreRefusedBeforeAnythingIsWritten) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::filesystem::create_directories(dir_.path() / "lib");
  struct Case {
    const char* name;
    // A pointer to member lets one loop put a bad value into any of the three path fields.
    std::string ServerPaths::*field;
    std::string bad;
    const char* names;
  };
  const std::string injected = "\rExecStart=/usr/bin/touch /tmp/PWNED\r#";
  const Case cases[] = {
      {"CR in the server", &ServerPaths::serverBin, "/opt/hb" + injected + "/hushbeacon", "server program"},
      {"LF in the server", &ServerPaths::serverBin, "/opt/hb\nExecStartPre=/bin/true/hushbeacon", "server program"},
      {"SOH in the server", &ServerPaths::serverBin, "/opt/hb\x01/hushbeacon", "server program"},
      {"tab in whisper-server", &ServerPaths::whisperBin, "/opt/a\tb/whisper-server", "whisper-server program"},
      {"DEL in whisper-server", &ServerPaths::whisperBin, "/opt/a\x7f/whisper-server", "whisper-server program"},
      {"CR in the model", &ServerPaths::modelFile, "/data" + injected + "/active.bin", "model"},
  };
  // Each case starts from valid paths and spoils exactly one field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl_.calls.clear();
    ServerPaths p = paths(false);
    // The model sits at its home location, so only the spoiled field is out of the ordinary.
    p.homeModelFile = "/home/me/.local/share/HushBeacon/models/active.bin";
    p.modelFile = p.homeModelFile;
    p.*c.field = c.bad;
    Status s = SystemdUserService(systemctl_, p).registerService();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.names), std::string::npos) << s.error().message();
    // The message names both the path at fault and the reason.
    EXPECT_NE(s.error().message().find("control character"), std::string::npos) << s.error().message();
    EXPECT_FALSE(std::filesystem::exists(p.userUnit));
    // No systemctl command runs either, so the check comes before any command.
    EXPECT_TRUE(systemctl_.calls.empty());
  }
}

TEST(ServerPathsTest, FromTheExecutableAndTheEnvironment) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "lib/systemd/user");
  std::filesystem::create_directories(dir.path() / "bin");
  const std::string exe = dir.file("bin/HushBeacon");
  // Lookups go to the map, and a name not in it gives nullptr, as getenv does.
  std::map<std::string, std::string> vars{{"HOME", "/home/me"}, {"XDG_DATA_HOME", "/data"}};
  auto getenv = [&](const char* n) -> const char* {
    auto it = vars.find(n);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  ServerPaths p = ServerPaths::forExecutable(exe, getenv);
  // The server program sits beside the executable. whisper-server is reached through bin/../lib,
  // left unnormalized.
  EXPECT_EQ(p.serverBin, dir.file("bin/hushbeacon"));
  EXPECT_EQ(p.whisperBin, dir.file("bin/../lib/hushbeacon/whisper-server"));
  // installed() stays false until a packaged unit exists under lib/systemd/user beside bin.
  EXPECT_FALSE(p.installed());
  // With no XDG_CONFIG_HOME, the user unit goes under HOME/.config.
  EXPECT_EQ(p.userUnit, "/home/me/.config/systemd/user/net.hushbeacon.server.service");
  // modelFile follows XDG_DATA_HOME, while homeModelFile is always under HOME/.local/share.
  EXPECT_EQ(p.modelFile, "/data/HushBeacon/models/active.bin");
  EXPECT_EQ(p.homeModelFile, "/home/me/.local/share/HushBeacon/models/active.bin");

  dir.write("lib/systemd/user/net.hushbeacon.server.service", "[Unit]\n");
  // The environment variable overrides the whisper-server path worked out from the executable.
  vars["HUSHBEACON_WHISPER_BIN"] = "/opt/w/whisper-server";
  p = ServerPaths::forExecutable(exe, getenv);
  EXPECT_TRUE(p.installed());
  EXPECT_FALSE(p.usePackagedUnit());  // the models are not where the packaged unit looks
  EXPECT_EQ(p.whisperBin, "/opt/w/whisper-server");
  vars.erase("XDG_DATA_HOME");
  // Without XDG_DATA_HOME the two model paths agree, so the packaged unit can be used as it is.
  EXPECT_TRUE(ServerPaths::forExecutable(exe, getenv).usePackagedUnit());
}

TEST(XdgAutostartTest, EntryRunsUsAndIsOursUntilHiddenOrRemoved) {
  TempDir dir;
  const std::string path = dir.file("config/autostart/net.hushbeacon.HushBeacon.desktop");
  // The program path holds a blank, which the Exec line has to quote.
  XdgAutostart item(path, "/opt/Hush Beacon/HushBeacon");
  // No entry file yet reads as not registered.
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  ASSERT_TRUE(item.registerItem().ok());
  EXPECT_EQ(item.status(), ServiceStatus::enabled);
  const std::string text = slurp(path);
  EXPECT_NE(text.find("\nExec=\"/opt/Hush Beacon/HushBeacon\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);

  // The desktop's switch turns it off without removing it.
  ASSERT_TRUE(writeFileAtomic(path, text + "Hidden=true\n").ok());
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  // A hidden entry that is still ours is removed.
  ASSERT_TRUE(item.unregisterItem().ok());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Someone else's entry under our name is neither counted nor removed.
  ASSERT_TRUE(writeFileAtomic(path, "[Desktop Entry]\nType=Application\nExec=other\n").ok());
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  EXPECT_FALSE(item.unregisterItem().ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Desktops switch an entry off with X-GNOME-Autostart-enabled=false (GNOME's
// startup applications) or Hidden=true; either must read as off.
TEST(XdgAutostartTest, EntriesSwitchedOffByTheDesktopReadAsOff) {
  // An empty path is enough here, because only the entry text is used.
  XdgAutostart ours("", "/usr/bin/HushBeacon");
  const std::string written = ours.entryText();
  // Replaces the first occurrence of from; if it is absent, the written text comes back unchanged.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = written;
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string gnomeOn = "X-GNOME-Autostart-enabled=true\n";
  struct Case {
    const char* name;
    std::string text;
    ServiceStatus want;
  };
  // The last X-GNOME key wins, 0 counts as false, blanks around = are allowed, and keys that
  // follow another group's header are ignored.
  const Case cases[] = {
      {"as written", written, ServiceStatus::enabled},
      {"GNOME switch off", edited(gnomeOn, "X-GNOME-Autostart-enabled=false\n"), ServiceStatus::notRegistered},
      {"GNOME switch off as 0", edited(gnomeOn, "X-GNOME-Autostart-enabled=0\n"), ServiceStatus::notRegistered},
      {"GNOME switch off, spaced", edited(gnomeOn, "X-GNOME-Autostart-enabled = false\n"),
       ServiceStatus::notRegistered},
      {"GNOME switch off then on again", written + "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n",
       ServiceStatus::enabled},
      {"hidden", written + "Hidden=true\n", ServiceStatus::notRegistered},
      {"hidden, spaced", written + "Hidden = true\n", ServiceStatus::notRegistered},
      {"not hidden", written + "Hidden=false\n", ServiceStatus::enabled},
      {"keys of another group", written + "[Desktop Action quiet]\nHidden=true\nX-GNOME-Autostart-enabled=false\n",
       ServiceStatus::enabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // write returns the path of the file it wrote.
    const std::string path = dir.write("net.hushbeacon.HushBeacon.desktop", c.text);
    EXPECT_EQ(XdgAutostart(path, "/usr/bin/HushBeacon").status(), c.want) << c.text;
  }
}

// A control character in the program's path would split the Exec line.
TEST(XdgAutostartTest, ProgramPathsWithControlCharactersAreRefused) {
  // The three paths hold CR, LF and ESC in turn.
  for (const std::string exe : {"/opt/hb\rHidden=true/HushBeacon", "/opt/hb\nExec=evil/HushBeacon", "/opt/\x1b/x"}) {
    SCOPED_TRACE(exe);
    TempDir dir;
    const std::string path = dir.file("autostart/net.hushbeacon.HushBeacon.desktop");
    Status s = XdgAutostart(path, exe).registerItem();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("control character"), std::string::npos) << s.error().message();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(XdgAutostartTest, ExecArgumentsFollowTheDesktopEntryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/HushBeacon", "/usr/bin/HushBeacon"},
      {"/opt/a b/HushBeacon", "\"/opt/a b/HushBeacon\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/$x/y", "\"/opt/\\\\$x/y\""},                  // \$ inside quotes, then the backslash escaped
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},                  // \" likewise
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},  // \\ inside quotes, each escaped again
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(desktopExecArg(arg), want) << arg;
}

// Standard output and errors are captured apart, and a non-zero exit becomes the error "exit
// status N".
TEST(PosixCommandRunnerTest, CapturesOutputAndErrorsApartAndReportsTheExit) {
  PosixCommandRunner runner;
  CommandResult ok = runner.run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.output, "out\n");
  EXPECT_EQ(ok.errors, "err\n");
  CommandResult failed = runner.run({"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  // A program that cannot be started also fails.
  EXPECT_FALSE(runner.run({"/no/such/program"}).status.ok());
}

}  // namespace
}  // namespace hb::app
