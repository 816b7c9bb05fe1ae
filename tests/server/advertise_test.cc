#include "service/advertise.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/atomic_file.h"
#include "temp_dir.h"
#include "testing/recording_logger.h"

namespace hb::service {
namespace {

using namespace hb::testing;
using Strings = std::vector<std::string>;

TEST(BaseText, FixedOrderCpuOnlyWhenKnownGpuOnlyWhenOneServes) {
  struct Row {
    std::string cpu, gpu;
    Strings tail;  // after the four fixed strings
  };
  const Row rows[] = {
      {"Apple M2 Pro", "", {"cpu=Apple M2 Pro"}},
      {"", "", {}},
      {"AMD Ryzen 7 5800X", "NVIDIA GeForce RTX 3060", {"cpu=AMD Ryzen 7 5800X", "gpu=NVIDIA GeForce RTX 3060"}},
      {"", "llvmpipe (LLVM 15.0.6, 256 bits)", {"gpu=llvmpipe (LLVM 15.0.6, 256 bits)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cpu + " / " + row.gpu);
    Strings want = {"path=/inference", "api=whisper.cpp", "model=large-v3-turbo", "version=1"};
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    EXPECT_EQ(baseText("large-v3-turbo", row.cpu, row.gpu), want);
  }
  Strings base = baseText("m", "c", "g");
  Strings after = textWithRTF(base, 12.5);
  EXPECT_EQ(after.size(), base.size() + 1);
  EXPECT_TRUE(std::equal(base.begin(), base.end(), after.begin()));
  EXPECT_EQ(after.back(), "rtf=12.5");
}

TEST(EndpointText, LinesInOrderWithOptionalCpuAndRtf) {
  EXPECT_EQ(endpointText(5123, "Studio-Mac.local", "ggml-small.bin", "", 0),
            "local=127.0.0.1:5123\ndisplay=Studio-Mac.local:5123\nmodel=ggml-small.bin\n");
  EXPECT_EQ(endpointText(5123, "Studio-Mac.local", "m", "Apple M2 Pro", 0),
            "local=127.0.0.1:5123\ndisplay=Studio-Mac.local:5123\nmodel=m\ncpu=Apple M2 Pro\n");
  EXPECT_EQ(endpointText(80, "h.local", "m", "c", 3.0),
            "local=127.0.0.1:80\ndisplay=h.local:80\nmodel=m\ncpu=c\nrtf=3\n");
  EXPECT_EQ(endpointText(80, "h.local", "m", "", -1), "local=127.0.0.1:80\ndisplay=h.local:80\nmodel=m\n");
}

TEST(EndpointFile, WrittenWithMode0644AndReplaced) {
  TempDir dir;
  RecordingLogger log;
  std::string path = dir / "hushbeacon.endpoint";
  writeEndpointFile(log, path, 5123, "Studio-Mac.local", "m", "", 0);
  writeEndpointFile(log, path, 5123, "Studio-Mac.local", "m", "", 5.0);
  EXPECT_EQ(*readFile(path), "local=127.0.0.1:5123\ndisplay=Studio-Mac.local:5123\nmodel=m\nrtf=5\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(log.lines().empty());
  // No temporary files left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// A user's server writes into $XDG_RUNTIME_DIR/hushbeacon, which may not
// exist yet: it is made, private to the user.
TEST(EndpointFile, MissingFolderIsMadePrivate) {
  TempDir dir;
  RecordingLogger log;
  const std::string folder = dir / "hushbeacon";
  writeEndpointFile(log, folder + "/endpoint", 5123, "h.local", "m", "", 0);
  EXPECT_EQ(*readFile(folder + "/endpoint"), "local=127.0.0.1:5123\ndisplay=h.local:5123\nmodel=m\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(log.lines().empty());
  // Only the file's own folder: a path further off is reported, not made.
  writeEndpointFile(log, dir / "a/b/endpoint", 5123, "h.local", "m", "", 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(EndpointFile, PlantedSymlinkIsNeverWrittenThrough) {
  TempDir dir;
  RecordingLogger log;
  std::string victim = dir / "victim";
  ASSERT_TRUE(writeFileAtomic(victim, "precious\n", 0600).ok());
  std::string path = dir / "hushbeacon.endpoint";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  // A dangling link to a file that does not exist yet must not create it either.
  std::string absent = dir / "absent";
  std::string path2 = dir / "second.endpoint";
  ASSERT_EQ(::symlink(absent.c_str(), path2.c_str()), 0);

  writeEndpointFile(log, path, 5123, "h.local", "m", "", 0);
  writeEndpointFile(log, path2, 5123, "h.local", "m", "", 0);

  EXPECT_EQ(*readFile(victim), "precious\n");
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(*readFile(path), "local=127.0.0.1:5123\ndisplay=h.local:5123\nmodel=m\n");
}

TEST(EndpointFile, FailureIsOnlyLogged) {
  RecordingLogger log;
  writeEndpointFile(log, "/nonexistent-dir-hb/sub/hushbeacon.endpoint", 1, "h.local", "m", "", 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("hushbeacon: warn: could not write /nonexistent-dir-hb/sub/hushbeacon.endpoint: ", 0),
            0u)
      << log.lines()[0];
}

TEST(ModelName, NameFileOrLastPathElement) {
  TempDir dir;
  std::string model = dir / "active.bin";
  EXPECT_EQ(resolveModelName("/models/ggml-small.bin"), "ggml-small.bin");
  EXPECT_EQ(resolveModelName(model), "active.bin");
  ASSERT_TRUE(writeFileAtomic(model + ".name", " \n\t ").ok());
  EXPECT_EQ(resolveModelName(model), "active.bin");
  ASSERT_TRUE(writeFileAtomic(model + ".name", "large-v3-turbo\n").ok());
  EXPECT_EQ(resolveModelName(model), "large-v3-turbo");
  EXPECT_EQ(resolveModelName("/models/"), "models");
  EXPECT_EQ(resolveModelName("plain.bin"), "plain.bin");
  EXPECT_EQ(resolveModelName(""), ".");
}

// Regression: an interior newline in the name file added lines of its own
// (a second "local=") to the endpoint file.
TEST(ModelName, ControlCharactersNeverReachTheEndpointFileOrTxt) {
  TempDir dir;
  std::string model = dir / "active.bin";
  ASSERT_TRUE(writeFileAtomic(model + ".name", "base.en\nlocal=10.0.0.66:80\r\x7f\xC2\x85x\tq\n").ok());
  const std::string name = resolveModelName(model);
  EXPECT_EQ(name, "base.en local=10.0.0.66:80   x q");
  const std::string text = endpointText(9000, "Studio-Mac.local", name, "", 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find("\nlocal="), std::string::npos);
  // Multibyte text that is not a control character is kept.
  EXPECT_EQ(withoutControls("gro\xC3\x9F-v3"), "gro\xC3\x9F-v3");
}

// Regression: TXT strings over 255 bytes were cut mid-character, silently.
TEST(FitText, LongStringsAreCutAtACharacterBoundaryWithAWarning) {
  RecordingLogger log;
  std::string model = "model=" + std::string(248, 'm') + "\xC3\xA4\xC3\xA4";  // 254 + 4 bytes
  auto txt = fitText(log, {"path=/inference", model});
  ASSERT_EQ(txt.size(), 2u);
  EXPECT_EQ(txt[0], "path=/inference");
  EXPECT_EQ(txt[1], model.substr(0, 254));  // the first two-byte character would end at byte 256
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("hushbeacon: warn: TXT string \"model=mmm", 0), 0u) << log.lines()[0];
}

// Regression: a 64-byte host name or an instance name over 63 bytes was
// refused at registration, so the service manager restarted us forever.
TEST(FitLabel, LongNamesAreShortenedAtACharacterBoundaryWithAWarning) {
  RecordingLogger log;
  const std::string ok(63, 'k');
  EXPECT_EQ(fitLabel(log, "host name", ok), ok);
  EXPECT_TRUE(log.lines().empty());
  const std::string kitchen = std::string(62, 'k') + "\xC3\xBC" + "che";  // the 2-byte character straddles 63
  EXPECT_EQ(fitLabel(log, "instance name", kitchen), std::string(62, 'k'));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("hushbeacon: warn: instance name \"kkk", 0), 0u) << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("longer than 63 bytes"), std::string::npos);
}
}  // namespace
}  // namespace hb::service
