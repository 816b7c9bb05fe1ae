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

std::string replaceModel(std::string templ, const std::string& model) {
  const auto at = templ.find(kUnitModelArg);
  if (at != std::string::npos) templ.replace(at, kUnitModelArg.size(), model);
  return templ;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  for (const auto& [path, word] : cases) EXPECT_EQ(systemdExecWord(path), word) << path;
}

// Answers systemctl as a user manager would, from a table the test sets.
class FakeSystemctl final : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (down) return {Error("exit status 1"), "", "Failed to connect to bus: No medium found"};
    if (argv.size() > 2 && argv[2] == "show") return {Ok(), "LoadState=loaded\nUnitFileState=" + fileState + "\n", ""};
    if (argv.size() > 2 && argv[2] == failing) return {Error("exit status 1"), "", "Job failed: denied"};
    return {Ok(), "", ""};
  }
  std::vector<std::string> calls;
  std::string fileState = "disabled";
  std::string failing;
  bool down = false;
};

class SystemdUserServiceTest : public ::testing::Test {
 protected:
  ServerPaths paths(bool packaged) {
    ServerPaths p;
    p.serverBin = dir_.write("bin/hushbeacon", "#!");
    p.whisperBin = dir_.write("lib/whisper-server", "#!");
    p.userUnit = dir_.file("config/systemd/user/net.hushbeacon.server.service");
    if (packaged) p.packagedUnit = dir_.file("lib/net.hushbeacon.server.service");
    return p;
  }
  TempDir dir_;
  FakeSystemctl systemctl_;
};

TEST_F(SystemdUserServiceTest, RegisterWritesTheUnitThenReloadsEnablesStartsAndUnregisterUndoesIt) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::filesystem::create_directories(dir_.path() / "lib");
  SystemdUserService s(systemctl_, paths(false));
  EXPECT_EQ(s.status(), ServiceStatus::notRegistered);
  ASSERT_TRUE(s.registerService().ok());
  EXPECT_EQ(slurp(s.paths().userUnit), serverUnitText(s.paths()));
  const std::vector<std::string> registered{
      "systemctl --user show --property=LoadState,UnitFileState -- net.hushbeacon.server.service",
      "systemctl --user daemon-reload", "systemctl --user enable -- net.hushbeacon.server.service",
      "systemctl --user start -- net.hushbeacon.server.service"};
  EXPECT_EQ(systemctl_.calls, registered);
  systemctl_.fileState = "enabled";
  EXPECT_EQ(s.status(), ServiceStatus::enabled);

  systemctl_.calls.clear();
  ASSERT_TRUE(s.unregisterService().ok());
  EXPECT_EQ(systemctl_.calls,
            (std::vector<std::string>{"systemctl --user disable --now -- net.hushbeacon.server.service",
                                      "systemctl --user daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(s.paths().userUnit));
}

TEST_F(SystemdUserServiceTest, StatusMapping) {
  struct Case {
    const char* name;
    bool packaged, fileThere, down;
    std::string fileState;
    ServiceStatus want;
  };
  const Case cases[] = {
      {"own unit enabled", false, true, false, "enabled", ServiceStatus::enabled},
      {"own unit disabled", false, true, false, "disabled", ServiceStatus::notRegistered},
      {"own unit never written", false, false, false, "", ServiceStatus::notRegistered},
      {"enabled but the file is gone", false, false, false, "enabled", ServiceStatus::notFound},
      {"packaged unit enabled", true, true, false, "enabled", ServiceStatus::enabled},
      {"packaged unit disabled", true, true, false, "disabled", ServiceStatus::notRegistered},
      {"packaged unit missing", true, false, false, "", ServiceStatus::notFound},
      {"no manager answers", false, true, true, "enabled", ServiceStatus::notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerPaths p;
    p.userUnit = dir.file("user.service");
    if (c.packaged) p.packagedUnit = dir.file("packaged.service");
    if (c.fileThere) dir.write(c.packaged ? "packaged.service" : "user.service", "[Unit]\n");
    systemctl_.fileState = c.fileState;
    systemctl_.down = c.down;
    SystemdUserService s(systemctl_, p);
    EXPECT_EQ(s.status(), c.want);
  }
}

TEST_F(SystemdUserServiceTest, FailuresNameTheCommandAndWhatWentWrong) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::filesystem::create_directories(dir_.path() / "lib");
  ServerPaths p = paths(false);
  p.whisperBin = dir_.file("lib/missing-whisper");
  auto missing = SystemdUserService(systemctl_, p).registerService();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("HUSHBEACON_WHISPER_BIN"), std::string::npos);

  systemctl_.failing = "enable";
  auto refused = SystemdUserService(systemctl_, paths(false)).registerService();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "systemctl --user enable -- net.hushbeacon.server.service: Job failed: denied");

  // The packaged unit is used as it is: nothing is written.
  systemctl_.failing.clear();
  std::filesystem::remove(dir_.file("config/systemd/user/net.hushbeacon.server.service"));
  ServerPaths packaged = paths(true);
  dir_.write("lib/net.hushbeacon.server.service", "[Unit]\n");
  ASSERT_TRUE(SystemdUserService(systemctl_, packaged).registerService().ok());
  EXPECT_FALSE(std::filesystem::exists(packaged.userUnit));
  ASSERT_TRUE(SystemdUserService(systemctl_, packaged).unregisterService().ok());
  EXPECT_TRUE(std::filesystem::exists(packaged.packagedUnit));  // never ours to remove
}

TEST(ServerPathsTest, FromTheExecutableAndTheEnvironment) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "lib/systemd/user");
  std::filesystem::create_directories(dir.path() / "bin");
  const std::string exe = dir.file("bin/HushBeacon");
  std::map<std::string, std::string> vars{{"HOME", "/home/me"}, {"XDG_DATA_HOME", "/data"}};
  auto getenv = [&](const char* n) -> const char* {
    auto it = vars.find(n);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  ServerPaths p = ServerPaths::forExecutable(exe, getenv);
  EXPECT_EQ(p.serverBin, dir.file("bin/hushbeacon"));
  EXPECT_EQ(p.whisperBin, dir.file("bin/../lib/hushbeacon/whisper-server"));
  EXPECT_FALSE(p.installed());
  EXPECT_EQ(p.userUnit, "/home/me/.config/systemd/user/net.hushbeacon.server.service");
  EXPECT_EQ(p.modelFile, "/data/HushBeacon/models/active.bin");
  EXPECT_EQ(p.homeModelFile, "/home/me/.local/share/HushBeacon/models/active.bin");

  dir.write("lib/systemd/user/net.hushbeacon.server.service", "[Unit]\n");
  vars["HUSHBEACON_WHISPER_BIN"] = "/opt/w/whisper-server";
  p = ServerPaths::forExecutable(exe, getenv);
  EXPECT_TRUE(p.installed());
  EXPECT_FALSE(p.usePackagedUnit());  // the models are not where the packaged unit looks
  EXPECT_EQ(p.whisperBin, "/opt/w/whisper-server");
  vars.erase("XDG_DATA_HOME");
  EXPECT_TRUE(ServerPaths::forExecutable(exe, getenv).usePackagedUnit());
}

TEST(XdgAutostartTest, EntryRunsUsAndIsOursUntilHiddenOrRemoved) {
  TempDir dir;
  const std::string path = dir.file("config/autostart/net.hushbeacon.HushBeacon.desktop");
  XdgAutostart item(path, "/opt/Hush Beacon/HushBeacon");
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  ASSERT_TRUE(item.registerItem().ok());
  EXPECT_EQ(item.status(), ServiceStatus::enabled);
  const std::string text = slurp(path);
  EXPECT_NE(text.find("\nExec=\"/opt/Hush Beacon/HushBeacon\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);

  // The desktop's switch turns it off without removing it.
  ASSERT_TRUE(writeFileAtomic(path, text + "Hidden=true\n").ok());
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  ASSERT_TRUE(item.unregisterItem().ok());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Someone else's entry under our name is neither counted nor removed.
  ASSERT_TRUE(writeFileAtomic(path, "[Desktop Entry]\nType=Application\nExec=other\n").ok());
  EXPECT_EQ(item.status(), ServiceStatus::notRegistered);
  EXPECT_FALSE(item.unregisterItem().ok());
  EXPECT_TRUE(std::filesystem::exists(path));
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

TEST(PosixCommandRunnerTest, CapturesOutputAndErrorsApartAndReportsTheExit) {
  PosixCommandRunner runner;
  CommandResult ok = runner.run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.output, "out\n");
  EXPECT_EQ(ok.errors, "err\n");
  CommandResult failed = runner.run({"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  EXPECT_FALSE(runner.run({"/no/such/program"}).status.ok());
}

}  // namespace
}  // namespace hb::app
