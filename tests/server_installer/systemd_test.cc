// The Linux backend against systemd's own tools, on staged folders only:
// the rendered unit must pass `systemd-analyze verify`, and
// `systemctl --root=DIR` must enable and disable the unit the install left.
// Also the real status command on this machine (read-only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "linux_staging.h"
#include "server/installer/installer.h"

namespace hb::installer {
namespace {

using testing::LinuxStage;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

bool haveTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

RunResult run(const std::vector<std::string>& argv) { return makeProcessRunner()->run(argv, Stdio::kCombined); }

TEST(Systemd, UnitPassesVerify) {
  if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
  // The same unit with every path under a temp folder, so that the programs
  // it names exist and verify can check them.
  TempDir tmp;
  LinuxBackend backend(tmp.path());
  const Layout& l = backend.layout();
  writeFile(l.program, "#!/bin/sh\nexit 0\n", 0755);
  writeFile(l.whisperServer, "#!/bin/sh\nexit 0\n", 0755);
  fs::create_directories(l.logDir);
  std::string unit = tmp / "net.hushbeacon.server.service";
  writeFile(unit, backend.renderServiceFile());
  RunResult r = run({"systemd-analyze", "verify", "--man=no", unit});
  EXPECT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.output, "");

  // The check is not blind: a unit whose program is missing draws a complaint.
  fs::remove(l.program);
  r = run({"systemd-analyze", "verify", "--man=no", unit});
  EXPECT_THAT(r.output, ::testing::HasSubstr("is not executable"));
}

TEST(Systemd, StagedInstallEnablesWithSystemctlRoot) {
  if (!haveTool("systemctl")) GTEST_SKIP() << "systemctl not installed";
  LinuxStage s;
  Context ctx = s.context();
  Status st = runInstall(s.backend, ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();

  const std::string wants = s.at("/etc/systemd/system/multi-user.target.wants/net.hushbeacon.server.service");
  RunResult r = run({"systemctl", "--root=" + s.root(), "enable", "net.hushbeacon.server.service"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message() << ": " << r.output;
  ASSERT_TRUE(fs::is_symlink(wants)) << r.output;
  EXPECT_EQ(fs::read_symlink(wants), "/etc/systemd/system/net.hushbeacon.server.service");

  r = run({"systemctl", "--root=" + s.root(), "is-enabled", "net.hushbeacon.server.service"});
  EXPECT_EQ(r.output, "enabled\n");
  r = run({"systemctl", "--root=" + s.root(), "disable", "net.hushbeacon.server.service"});
  EXPECT_TRUE(r.status.ok()) << r.output;
  EXPECT_FALSE(fs::exists(wants));
}

TEST(Systemd, RealStatusPrintsFiveLines) {
  std::ostringstream out;
  ASSERT_TRUE(ShowStatus(out).ok());
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << out.str();
  EXPECT_EQ(lines[0], "install root: /opt/hushbeacon");
  EXPECT_EQ(lines[1], "unit:         /etc/systemd/system/net.hushbeacon.server.service");
  bool installed = fs::exists("/opt/hushbeacon/bin/hushbeacon");
  EXPECT_EQ(lines[2], installed ? "binary:       installed" : "binary:       not installed");
  bool registered = fs::exists("/etc/systemd/system/net.hushbeacon.server.service");
  EXPECT_EQ(lines[3], registered ? "daemon:       registered" : "daemon:       not registered");
  EXPECT_THAT(lines[4], ::testing::StartsWith("runtime:      "));
  if (!registered) {
    EXPECT_EQ(lines[4], "runtime:      not loaded");
  }
  std::cout << out.str();
}

}  // namespace
}  // namespace hb::installer
