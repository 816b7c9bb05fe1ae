/*
 * Checks how the whisper-server binary, its libraries and the base model are found and copied into
 * place. Each test gets a fresh temporary folder from the Assets fixture, which also pins the
 * umask so the expected file modes hold, and restores the old mask afterwards. An Environment
 * bundles the program path, the working directory and a variable lookup. findSidecar walks the
 * search locations, the Write helpers copy what it finds, and copyFileMode replaces the
 * destination through a sibling ending in .tmp. The last tests check that a symlink at that name,
 * or a write failing partway, leaves the destination as it was.
 */
#include "server/assets/assets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fakes.h"

namespace hb::assets {
namespace {

using installer::testing::contents;
using installer::testing::envOf;
using installer::testing::modeOf;
using installer::testing::TempDir;
using installer::testing::writeFile;
namespace fs = std::filesystem;

class Assets : public ::testing::Test {
 protected:
  // With a mask of 022, a requested 0644 or 0755 keeps all its bits, so the modes the tests expect
  // are exact; TearDown restores the previous mask so later tests see the usual one.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // An executable folder "app", a working directory "work/checkout".
  Environment env(std::map<std::string, std::string> vars = {}) {
    // Both folders must exist because the cases put files beside the program and in the working
    // directory; the program file itself is never created here.
    fs::create_directories(tmp_ / "app");
    fs::create_directories(tmp_ / "work/checkout");
    return Environment{tmp_ / "app/hushbeacon", tmp_ / "work/checkout", envOf(std::move(vars))};
  }

  TempDir tmp_;
  mode_t oldMask_ = 0;
};

TEST_F(Assets, VariableNamesTheSourceAndIsNotExaminedFirst) {
  // The variable's file wins even though a copy also sits beside the program, so the variable is
  // consulted before any search.
  Environment e = env({{kWhisperBinEnv, tmp_ / "elsewhere/ws"}});
  writeFile(tmp_ / "elsewhere/ws", "from variable");
  writeFile(tmp_ / "app/whisper-server", "beside program");
  ASSERT_TRUE(WriteWhisperServer(e, tmp_ / "out", 0755).ok());
  EXPECT_EQ(contents(tmp_ / "out"), "from variable");
  // 0755 survives because the fixture's 022 mask clears none of its bits.
  EXPECT_EQ(modeOf(tmp_ / "out"), 0755u);

  // A variable naming a missing file is the open error: no fallback to the search.
  e = env({{kBaseModelEnv, tmp_ / "missing.bin"}});
  writeFile(tmp_ / "app/ggml-base.en.bin", "beside program");
  Status st = WriteBaseModel(e, tmp_ / "model", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + (tmp_ / "missing.bin") + ": No such file or directory");
  // The failure is the plain open error, not the missing-asset sentinel, so a caller can tell a
  // wrong variable apart from an asset found nowhere.
  EXPECT_FALSE(st.error().is(ErrAssetMissing));
  EXPECT_FALSE(fs::exists(tmp_ / "model"));

  // An empty variable counts as unset.
  e = env({{kBaseModelEnv, ""}});
  ASSERT_TRUE(WriteBaseModel(e, tmp_ / "model", 0644).ok());
  EXPECT_EQ(contents(tmp_ / "model"), "beside program");
  EXPECT_EQ(modeOf(tmp_ / "model"), 0644u);
}

TEST_F(Assets, MissingEverywhereWrapsErrAssetMissing) {
  Environment e = env();
  // With no variable and no file anywhere, both writers fail with an error that matches
  // ErrAssetMissing and whose message names the variable to set; no output file is made.
  Status ws = WriteWhisperServer(e, tmp_ / "out", 0755);
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(ws.error().is(ErrAssetMissing));
  EXPECT_EQ(ws.error().message(),
            "whisper-server binary: embedded asset missing (expected next to installer, or set "
            "HUSHBEACON_WHISPER_BIN)");
  Status model = WriteBaseModel(e, tmp_ / "out", 0644);
  ASSERT_FALSE(model.ok());
  EXPECT_TRUE(model.error().is(ErrAssetMissing));
  EXPECT_EQ(model.error().message(),
            "base model: embedded asset missing (expected next to installer, or set "
            "HUSHBEACON_BASE_MODEL)");
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
}

TEST_F(Assets, SearchOrder) {
  // Within one folder the first name wins, but the second case shows that an earlier folder beats
  // an earlier name in a later folder, so folders form the outer loop and names the inner one.
  const std::vector<std::string> names = {"whisper-server-darwin-arm64", "whisper-server"};
  struct Case {
    const char* what;
    std::vector<std::string> present;  // relative to the temp folder
    std::string expected;              // relative; empty = nothing
  };
  // Read together, the cases give the folder order: the program's folder, then lib/hushbeacon
  // under its parent, the working directory, its vendor subfolder, then vendor beside the working
  // directory. The last case shows that the working directory's parent and a vendor folder beside
  // the program are never searched.
  const std::vector<Case> cases = {
      {"first name beside the program beats the second there and the working directory",
       {"app/whisper-server-darwin-arm64", "app/whisper-server", "work/checkout/whisper-server"},
       "app/whisper-server-darwin-arm64"},
      {"program folder before working directory",
       {"app/whisper-server", "work/checkout/whisper-server-darwin-arm64"},
       "app/whisper-server"},
      {"the package's ../lib/hushbeacon after the program folder, before the working directory",
       {"lib/hushbeacon/whisper-server", "work/checkout/whisper-server"},
       "lib/hushbeacon/whisper-server"},
      {"working directory before its vendor",
       {"work/checkout/whisper-server", "work/checkout/vendor/whisper-server-darwin-arm64"},
       "work/checkout/whisper-server"},
      {"vendor before ../vendor",
       {"work/checkout/vendor/whisper-server", "work/vendor/whisper-server-darwin-arm64"},
       "work/checkout/vendor/whisper-server"},
      {"../vendor of a source checkout", {"work/vendor/whisper-server"}, "work/vendor/whisper-server"},
      {"a folder of that name counts", {"work/checkout/whisper-server/"}, "work/checkout/whisper-server"},
      {"nothing", {"work/whisper-server", "app/vendor/whisper-server"}, ""},
  };
  // Each case builds its own TempDir, so files from one case cannot satisfy the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::create_directories(t / "app");
    fs::create_directories(t / "work/checkout");
    for (const std::string& p : c.present) {
      // A trailing slash asks for a directory; it shows that a directory with a candidate name is
      // returned like a file.
      if (p.back() == '/') fs::create_directories(t / p);
      else writeFile(t / p, "x");
    }
    Environment e{t / "app/hushbeacon", t / "work/checkout", envOf({})};
    // findSidecar returns an empty string when nothing matches, so the expected path is joined
    // only when there is one.
    EXPECT_EQ(findSidecar(e, names), c.expected.empty() ? "" : t / c.expected);
  }
}

// A portable whisper-server needs its ggml/whisper libraries and CPU
// modules beside it; other files there stay behind.
TEST_F(Assets, WhisperServerBringsItsLibraries) {
  // Besides whisper-server itself (0755), the ggml and whisper libraries beside it are copied with
  // 0644 whatever their own 0600 mode. libother.so, the model and a directory whose name looks
  // like a library are left behind.
  Environment e = env();
  writeFile(tmp_ / "app/whisper-server", "WS", 0755);
  for (const char* name : {"libggml-base.so.0", "libggml.so.0", "libggml-cpu-haswell.so", "libwhisper.so.1"}) {
    writeFile(tmp_ / ("app/" + std::string(name)), name, 0600);
  }
  writeFile(tmp_ / "app/libother.so", "x");
  writeFile(tmp_ / "app/ggml-base.en.bin", "model");
  fs::create_directories(tmp_ / "app/libggml-dir.so");
  fs::create_directories(tmp_ / "out");
  ::umask(077);
  ASSERT_TRUE(WriteWhisperServer(e, tmp_ / "out/whisper-server", 0755).ok());
  EXPECT_EQ(installer::testing::tree(tmp_ / "out"),
            (std::vector<std::string>{"libggml-base.so.0 0644", "libggml-cpu-haswell.so 0644", "libggml.so.0 0644",
                                      "libwhisper.so.1 0644", "whisper-server 0755"}));
  EXPECT_EQ(contents(tmp_ / "out/libggml-cpu-haswell.so"), "libggml-cpu-haswell.so");
}

TEST_F(Assets, ExecutableSymlinkSearchesTheTargetsFolder) {
  // A symlinked program path is followed to its target's folder, so the model beside the real
  // program beats the one beside the link.
  writeFile(tmp_ / "real/hushbeacon", "#!", 0755);
  writeFile(tmp_ / "real/ggml-base.en.bin", "target's model");
  writeFile(tmp_ / "links/ggml-base.en.bin", "link's model");
  ASSERT_EQ(::symlink((tmp_ / "real/hushbeacon").c_str(), (tmp_ / "links/hushbeacon").c_str()), 0);
  Environment e{tmp_ / "links/hushbeacon", "", envOf({})};
  EXPECT_EQ(findSidecar(e, {"ggml-base.en.bin"}), tmp_ / "real/ggml-base.en.bin");

  // When the path cannot be resolved, its folder as reported is searched.
  Environment gone{tmp_ / "links/deleted-program", "", envOf({})};
  // A program path that does not exist cannot be resolved, so the search falls back to its folder
  // as given.
  EXPECT_EQ(findSidecar(gone, {"ggml-base.en.bin"}), tmp_ / "links/ggml-base.en.bin");

  // Nothing known at all: nothing found.
  EXPECT_EQ(findSidecar(Environment{"", "", envOf({})}, {"ggml-base.en.bin"}), "");
}

TEST_F(Assets, CopyReplacesThroughTemporaryFile) {
  writeFile(tmp_ / "src", "new contents");
  writeFile(tmp_ / "dst", "old", 0600);
  // The destination already exists with 0600 and ends up 0640 with no .tmp left over, which fits a
  // new file written beside it and renamed over it.
  ASSERT_TRUE(copyFileMode(tmp_ / "src", tmp_ / "dst", 0640).ok());
  EXPECT_EQ(contents(tmp_ / "dst"), "new contents");
  EXPECT_EQ(modeOf(tmp_ / "dst"), 0640u);  // a new file, made with the given bits
  EXPECT_FALSE(fs::exists(tmp_ / "dst.tmp"));

  // A source that cannot be opened creates nothing.
  Status st = copyFileMode(tmp_ / "nope", tmp_ / "dst", 0640);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + (tmp_ / "nope") + ": No such file or directory");
  // A failed open touches neither the destination nor the temporary name.
  EXPECT_EQ(contents(tmp_ / "dst"), "new contents");
  EXPECT_FALSE(fs::exists(tmp_ / "dst.tmp"));
}

TEST_F(Assets, PlantedSymlinkAtTemporaryNameIsNotWrittenThrough) {
  writeFile(tmp_ / "src", "payload");
  writeFile(tmp_ / "victim", "precious");
  writeFile(tmp_ / "dst", "old");
  ASSERT_EQ(::symlink((tmp_ / "victim").c_str(), (tmp_ / "dst.tmp").c_str()), 0);
  // A symlink placed at dst.tmp beforehand makes the copy fail with an error naming dst.tmp
  // instead of following the link; the link's target and the destination keep their contents.
  Status st = copyFileMode(tmp_ / "src", tmp_ / "dst", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("dst.tmp"), std::string::npos) << st.error().message();
  EXPECT_EQ(contents(tmp_ / "victim"), "precious");
  EXPECT_EQ(contents(tmp_ / "dst"), "old");
}

TEST_F(Assets, CopyFailingHalfwayLeavesDestinationWhole) {
  // A file-size limit makes write() fail with EFBIG after 64 KiB of a
  // 1 MiB source. The copy runs in a child so the limit stays there.
  writeFile(tmp_ / "src", std::string(1 << 20, 'n'));
  writeFile(tmp_ / "dst", "the old whole file");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The file-size limit and the ignored signal apply only in the child, and the child reports its
  // outcome as text over the pipe because a gtest assertion made there would not reach the
  // parent's results.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      64 << 10, 64 << 10
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status st = copyFileMode(tmp_ / "src", tmp_ / "dst", 0644);
    std::string msg = st.ok() ? "ok" : st.error().message();
    (void)!::write(pipeFds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string msg;
  char buf[512];
  // The read loop ends at EOF, which arrives once the child exits, since the parent closed its own
  // write end first.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(pipeFds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The error names the temporary file, the old destination is whole, and the partial temporary
  // file has been removed.
  EXPECT_EQ(msg, "write " + (tmp_ / "dst.tmp") + ": File too large");
  EXPECT_EQ(contents(tmp_ / "dst"), "the old whole file");
  EXPECT_FALSE(fs::exists(tmp_ / "dst.tmp"));
}

}  // namespace
}  // namespace hb::assets
