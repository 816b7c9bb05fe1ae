/*
 * Tests the file helpers against a fresh temporary folder per test. makeFolders, writeFileAtomic,
 * readFile, renameFile, setFileMode, removeFile and removeTree are exercised through the real
 * filesystem. FileWriter is checked for its locking, buffering, truncation, syncing and closing.
 * SetUp creates the folder, and TearDown removes it with everything in it. The mode() helper reads
 * permission bits back from stat.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.h"

namespace hb {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hb-files-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX with a unique name and creates the folder.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    // Masks to the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed reads
    // as 0, so a missing file fails any mode comparison.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    // The span borrows the string's memory, so the string must outlive the write it feeds.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  std::string dir_;
};

TEST_F(Files, MakeFoldersGivesEveryNewFolderItsModeWhateverTheUmask) {
  // With umask 077, any folder created through the umask would come out 0700. Expecting 0755 shows
  // that makeFolders sets each mode itself.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(makeFolders(dir_ + "/a/b/c/").ok());
  ::umask(old);
  EXPECT_EQ(mode(dir_ + "/a"), 0755u);
  EXPECT_EQ(mode(dir_ + "/a/b/c"), 0755u);
  EXPECT_TRUE(makeFolders(dir_ + "/a/b").ok()) << "existing folders are fine";
  ASSERT_TRUE(writeFileAtomic(dir_ + "/f", "x").ok());
  // A regular file at a parent or final component makes the call fail rather than being treated as
  // an existing folder.
  EXPECT_FALSE(makeFolders(dir_ + "/f/g").ok()) << "a file in the way";
  EXPECT_FALSE(makeFolders(dir_ + "/f").ok());
}

TEST_F(Files, WriterBuffersLocksAndTruncates) {
  const std::string p = dir_ + "/w";
  ASSERT_TRUE(writeFileAtomic(p, "keep-this", 0600).ok());
  auto w = FileWriter::openLocked(p);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // "keep-this" is 9 bytes. openLocked leaves the existing contents in place.
  EXPECT_EQ(*w->size(), 9) << "opening never truncates";
  ASSERT_TRUE(w->truncate(4).ok());
  ASSERT_TRUE(w->write(bytes("+more")).ok());
  // Truncating to 4 leaves "keep", and "+more" adds 5 more, so the size is 9 again. Part of it
  // still sits in the writer's buffer.
  EXPECT_EQ(*w->size(), 9) << "size() counts what is still buffered";
  EXPECT_FALSE(w->truncate(10).ok()) << "never grows the file";

  // The first writer still holds the lock, so a second open of the same path fails with kFileBusy.
  auto second = FileWriter::openLocked(p);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(kFileBusy));

  // Bigger than the buffer and the background sync window together.
  const std::string big(FileWriter::kWritebackBytes + FileWriter::kBufferBytes + 123, 'z');
  ASSERT_TRUE(w->write(bytes(big)).ok());
  ASSERT_TRUE(w->sync().ok());
  ASSERT_TRUE(w->setMode(0644).ok());
  { FileWriter gone = std::move(*w); }
  EXPECT_EQ(*readFile(p, 1u << 30), "keep+more" + big);
  EXPECT_EQ(mode(p), 0644u);
  EXPECT_TRUE(FileWriter::openLocked(p).ok()) << "the lock went with the writer";
}

// Closing a writer (destroyed or assigned over) used to let its last flush
// start a background sync on the descriptor it then closed, and to leave that
// thread joinable: std::terminate. A one-byte sync window makes every final
// flush cross the window, so each way of closing takes that path.
TEST_F(Files, ClosingAWriterNeverLeavesABackgroundSyncBehind) {
  // Each way a writer can be closed is covered: destroyed, assigned over by another writer, or
  // moved out of and then destroyed.
  enum class Close { kDestroy, kMoveAssignOver, kMoveFromThenDestroy };
  struct Case {
    const char* name;
    bool syncStartedBefore;  // a window's sync was started by an earlier flush
    Close how;
  };
  const Case cases[] = {
      {"destroy, no sync before", false, Close::kDestroy},
      {"destroy, sync started before", true, Close::kDestroy},
      {"move-assign over, sync started before", true, Close::kMoveAssignOver},
      {"moved from, then destroyed", true, Close::kMoveFromThenDestroy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_ + "/w";
    // Clears the file left by the previous case. removeFile succeeds when nothing is there, so the
    // first case passes too.
    ASSERT_TRUE(removeFile(p).ok());
    {
      // A one-byte writeback window makes every flush large enough to start a background sync.
      auto w = FileWriter::openLocked(p, 0644, /*writebackBytes=*/1);
      ASSERT_TRUE(w.ok()) << w.error().message();
      std::string expected = "first";
      ASSERT_TRUE(w->write(bytes("first")).ok());
      if (c.syncStartedBefore) {
        ASSERT_TRUE(w->size().ok()) << "size() flushes, which starts a sync";
        ASSERT_TRUE(w->write(bytes("-second")).ok());
        expected += "-second";
      }
      switch (c.how) {
        case Close::kDestroy: break;
        case Close::kMoveAssignOver: {
          const std::string other = dir_ + "/other";
          auto replacement = FileWriter::openLocked(other, 0644, 1);
          ASSERT_TRUE(replacement.ok());
          *w = std::move(*replacement);
          EXPECT_EQ(w->path(), other);
          break;
        }
        case Close::kMoveFromThenDestroy: {
          FileWriter taken = std::move(*w);
          break;
        }
      }
      // Assigning an Error to the Result destroys any writer still held, so the file is closed
      // before it is read below.
      if (c.how != Close::kMoveAssignOver) w = Error("gone");
      EXPECT_EQ(*readFile(p), expected) << "every byte reaches the file";
    }
    // Runs after the block ends, when every writer for p is gone, so the lock must be free.
    EXPECT_TRUE(FileWriter::openLocked(p).ok()) << "the lock went with the writer";
  }
}

TEST_F(Files, WriterRefusesSymlinksAndNonFiles) {
  ASSERT_TRUE(writeFileAtomic(dir_ + "/target", "secret").ok());
  fs::create_symlink(dir_ + "/target", dir_ + "/link");
  // Both a symlink and a folder are refused, and the link's target keeps its contents.
  EXPECT_FALSE(FileWriter::openLocked(dir_ + "/link").ok());
  EXPECT_FALSE(FileWriter::openLocked(dir_).ok());
  EXPECT_EQ(*readFile(dir_ + "/target"), "secret");
}

TEST_F(Files, RenameRemoveAndMode) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  ASSERT_TRUE(writeFileAtomic(a, "new").ok());
  ASSERT_TRUE(writeFileAtomic(b, "old").ok());
  // rename replaces the existing b.
  ASSERT_TRUE(renameFile(a, b).ok());
  EXPECT_EQ(*readFile(b), "new");
  EXPECT_TRUE(isRegularFile(b));
  EXPECT_FALSE(isRegularFile(dir_));
  auto failed = renameFile(a, b);
  ASSERT_FALSE(failed.ok());
  // a is already gone, so the error names both paths and the system's error text.
  EXPECT_EQ(failed.error().message(), "rename " + a + " -> " + b + ": No such file or directory");
  ASSERT_TRUE(setFileMode(b, 0600).ok());
  EXPECT_EQ(mode(b), 0600u);
  EXPECT_TRUE(removeFile(b).ok());
  // Removing a file that is already gone still reports success.
  EXPECT_TRUE(removeFile(b).ok()) << "already gone is fine";
  EXPECT_FALSE(fs::exists(b));
}

// Removing our folders must never reach outside them through a link.
TEST_F(Files, RemoveTreeRemovesLinksWithoutFollowingThem) {
  const std::string outside = dir_ + "/outside";
  const std::string tree = dir_ + "/tree";
  ASSERT_TRUE(makeFolders(outside + "/keep").ok());
  ASSERT_TRUE(writeFileAtomic(outside + "/keep/file", "x").ok());
  ASSERT_TRUE(makeFolders(tree + "/a/b/c").ok());
  ASSERT_TRUE(writeFileAtomic(tree + "/a/b/c/deep", "x").ok());
  ASSERT_TRUE(writeFileAtomic(tree + "/top", "x").ok());
  // One link points at a folder outside the tree and another at a file outside it. Removing the
  // tree must take the links without entering them.
  fs::create_directory_symlink(outside, tree + "/a/link-to-outside");
  fs::create_symlink(outside + "/keep/file", tree + "/a/b/link-to-file");

  EXPECT_TRUE(removeTree(tree).ok());
  // symlink_status does not follow links, so even a dangling leftover link would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside + "/keep/file"));

  // A link given as the tree itself goes, its target stays.
  fs::create_directory_symlink(outside, dir_ + "/tree-link");
  EXPECT_TRUE(removeTree(dir_ + "/tree-link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/tree-link")));
  EXPECT_TRUE(fs::exists(outside + "/keep/file"));

  // A tree that does not exist counts as already removed.
  EXPECT_TRUE(removeTree(dir_ + "/not-there").ok());
}

}  // namespace
}  // namespace hb
