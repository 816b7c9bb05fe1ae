// This user's runtime folder: where it is, what is refused, and where the
// client looks for its local server's endpoint file.
#include "app/linux/xdg/runtime_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using testing::TempDir;

Getenv envOf(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(RuntimeFolder, FromXdgRuntimeDirElseAFolderOfOurUidInTmp) {
  EXPECT_EQ(runtimeFolderPath(envOf({{"XDG_RUNTIME_DIR", "/run/user/1000"}})), "/run/user/1000/hushbeacon");
  const std::string fallback = "/tmp/hushbeacon-" + std::to_string(::getuid());
  EXPECT_EQ(runtimeFolderPath(envOf({})), fallback);
  EXPECT_EQ(runtimeFolderPath(envOf({{"XDG_RUNTIME_DIR", "relative"}})), fallback);
  EXPECT_EQ(userEndpointFile(envOf({{"XDG_RUNTIME_DIR", "/run/user/1000"}})), "/run/user/1000/hushbeacon/endpoint");
}

// Without XDG_RUNTIME_DIR another account could make /tmp/hushbeacon-<uid>
// first, or leave it open: such a folder is refused, saying what to do.
TEST(RuntimeFolder, OnlyAPrivateFolderOfOursIsUsed) {
  TempDir dir;
  const std::string wide = dir.file("wide"), loose = dir.file("loose"), link = dir.file("link"),
                    file = dir.write("file", "x"), theirs = dir.file("theirs"), fresh = dir.file("fresh");
  ASSERT_EQ(::mkdir(wide.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  struct Case {
    std::string path;
    const char* why;  // empty: accepted
  };
  const Case cases[] = {
      {wide, "open to other users (mode 0777"},
      {loose, "open to other users (mode 0750"},
      {link, "symbolic link"},
      {file, "is not a folder"},
      {theirs, root ? "belongs to uid 65534" : ""},
      {fresh, ""},  // made, 0700
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = preparePrivateFolder(c.path);
    if (*c.why == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.why), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find("XDG_RUNTIME_DIR"), std::string::npos) << s.error().message();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The same checks through the environment: a squatted folder stops the client with the message.
  ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("run/hushbeacon").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("run/hushbeacon").c_str(), 0755), 0);
  auto refused = userRuntimeFolder(envOf({{"XDG_RUNTIME_DIR", dir.file("run")}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("open to other users"), std::string::npos);
}

// The client reads its own server's file first, then the system service's;
// it leaves out its own path when that folder is not private.
TEST(RuntimeFolder, LocalEndpointSourceTrustsUsRootAndTheServiceAccount) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("run/hushbeacon").c_str(), 0700), 0);
  const auto env = envOf({{"XDG_RUNTIME_DIR", dir.file("run")}});
  EndpointFile::Source source = localEndpointSource(env);
  EXPECT_EQ(source.paths, (std::vector<std::string>{dir.file("run/hushbeacon/endpoint"), "/tmp/hushbeacon.endpoint"}));
  ASSERT_GE(source.trustedOwners.size(), 2u);
  EXPECT_EQ(source.trustedOwners[0], static_cast<unsigned>(::getuid()));
  EXPECT_EQ(source.trustedOwners[1], 0u);

  ASSERT_EQ(::chmod(dir.file("run/hushbeacon").c_str(), 0777), 0);
  EXPECT_EQ(localEndpointSource(env).paths, (std::vector<std::string>{"/tmp/hushbeacon.endpoint"}));
}

// The command line's uninstall asks this to know whether the client runs.
TEST(RuntimeFolder, InstanceLockHeldWhileAnotherHolderHasIt) {
  TempDir dir;
  EXPECT_FALSE(instanceLockHeld(dir.path().string()));  // no lock file: no client
  const std::string lock = dir.file(kInstanceLockName);
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  EXPECT_FALSE(instanceLockHeld(dir.path().string()));  // a file left by a client that ended
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(instanceLockHeld(dir.path().string()));
  ::close(holder);
  EXPECT_FALSE(instanceLockHeld(dir.path().string()));
}

}  // namespace
}  // namespace hb::app
