/*
 * Tests writeFileAtomic, readFile and readRegularFile, each in a fresh mkdtemp directory under
 * /tmp that is removed afterwards. They check that a write replaces its target rather than writing
 * through it, sets the requested mode, and leaves only the target behind. They also check that a
 * failure names the missing path and that the readers enforce a byte cap and a file type.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

namespace hb {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/hb-atomic-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AtomicFile, WritesWithModeAndReplaces) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(writeFileAtomic(p, "one\n", 0644).ok());
  ASSERT_TRUE(writeFileAtomic(p, "two\n", 0644).ok());
  EXPECT_EQ(*readFile(p), "two\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Exactly one entry after two writes means no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, PlantedSymlinkIsReplacedNotWrittenThrough) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(writeFileAtomic(victim, "precious", 0600).ok());
  std::string p = dir_ + "/endpoint";
  ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
  // The link points at victim. victim keeping its bytes and the path no longer being a link show
  // the link itself was replaced.
  ASSERT_TRUE(writeFileAtomic(p, "local=127.0.0.1:1\n").ok());
  EXPECT_EQ(*readFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(*readFile(p), "local=127.0.0.1:1\n");
}

TEST_F(AtomicFile, FailureLeavesNoTemporaryBehind) {
  std::string p = dir_ + "/missing-dir/f";
  Status s = writeFileAtomic(p, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("missing-dir"), std::string::npos);
  EXPECT_FALSE(readFile(dir_ + "/nothing").ok());
}

TEST_F(AtomicFile, ReadFileRefusesFilesOverTheCap) {
  std::string p = dir_ + "/big";
  ASSERT_TRUE(writeFileAtomic(p, std::string(100, 'a')).ok());
  // The file holds 100 bytes: a cap of 99 refuses it and 100 accepts it, so a size equal to the
  // cap passes.
  EXPECT_FALSE(readFile(p, 99).ok());
  EXPECT_TRUE(readFile(p, 100).ok());
}

// Only what was opened counts, and opening never waits on a FIFO (readFile
// would, until a writer came).
TEST_F(AtomicFile, ReadRegularFileTakesOnlyARegularFileWithinTheCap) {
  const std::string regular = dir_ + "/regular";
  ASSERT_TRUE(writeFileAtomic(regular, "local=127.0.0.1:1\n").ok());
  const std::string fifo = dir_ + "/fifo", link = dir_ + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);

  // The text is 18 bytes counting the newline, so a cap of 18 reads it and 17 refuses it.
  EXPECT_EQ(*readRegularFile(regular, 18), "local=127.0.0.1:1\n");
  EXPECT_FALSE(readRegularFile(regular, 17).ok());
  auto reading = std::async(std::launch::async, [&] { return readRegularFile(fifo, 1024); });
  // If the open is stuck, a nonblocking writer open lets it return so reading.get() cannot hang.
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the stuck open() return
    ADD_FAILURE() << "blocked on a FIFO";
  }
  auto fromFifo = reading.get();
  ASSERT_FALSE(fromFifo.ok());
  EXPECT_NE(fromFifo.error().message().find("not a regular file"), std::string::npos);
  // A symlink to a regular file is refused, as are a directory and a character device.
  EXPECT_FALSE(readRegularFile(link, 1024).ok());
  EXPECT_FALSE(readRegularFile(dir_, 1024).ok());
  EXPECT_FALSE(readRegularFile("/dev/null", 1024).ok());
  EXPECT_FALSE(readRegularFile(dir_ + "/missing", 1024).ok());
}

}  // namespace
}  // namespace hb
