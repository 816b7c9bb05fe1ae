// File and folder operations for code that must not touch the OS itself.
//
// Every failure is an Error whose message names the operation, the path and
// the system's reason ("rename /a -> /b: No such file or directory").
// The functions are thread-safe in the sense of the system calls beneath them;
// a FileWriter is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace hb {

// Creates `path` and every missing parent; each folder created here gets
// exactly `mode` (whatever the umask). Existing folders are left as they are.
// A non-folder in the way is an error.
Status makeFolders(const std::string& path, unsigned mode = 0755);

// Creates the one folder `path` with exactly `mode` when it is missing (its
// parent must exist); an existing folder is left as it is.
Status makeFolder(const std::string& path, unsigned mode);

// True when `path` names a regular file (following symbolic links).
bool isRegularFile(const std::string& path);

// Atomically replaces `to` with `from` (both in one file system).
Status renameFile(const std::string& from, const std::string& to);

// Removes a file; one that is not there is no error.
Status removeFile(const std::string& path);

// Removes `path` and, when it is a folder, everything in it; a path that is
// not there is no error. Symbolic links are removed, never followed: neither
// `path` itself nor any link inside it leads the removal out of the tree, and
// every folder is opened relative to its parent without following links, so
// a link swapped in while the removal runs is not followed either. Keeps
// going after a failure and returns the first one.
Status removeTree(const std::string& path);

Status setFileMode(const std::string& path, unsigned mode);

// A file being written from start to end, held under an exclusive advisory
// lock (flock) for as long as the writer lives, so two processes never write
// the same file at once. Writing goes to the current end.
//
// Writes are gathered into a buffer of kBufferBytes and handed to the system
// in large pieces; size(), truncate(), sync(), setMode() and the destructor
// write out what is buffered first (the destructor ignores a failure). Every
// kWritebackBytes the writer starts putting the pages just written on the
// device and waits for the window before them, so that a long write keeps
// pace with the device instead of piling up unwritten pages, and the closing
// sync() has at most two windows left to do.
class FileWriter {
 public:
  // Opens (creating with `mode` if need be) and locks `path` without
  // truncating it. Fails at once, with kFileBusy innermost, when another
  // writer holds the lock. Symbolic links are not followed. `writebackBytes`
  // is the background sync window; only tests need another than the default.
  static Result<FileWriter> openLocked(const std::string& path, unsigned mode = 0644,
                                       std::int64_t writebackBytes = kWritebackBytes);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Bytes in the file now.
  Result<std::int64_t> size();
  // Cuts the file to `length` bytes (at most its size) and continues writing there.
  Status truncate(std::int64_t length);
  Status write(std::span<const std::uint8_t> bytes);
  // Flushes the data to the device.
  Status sync();
  Status setMode(unsigned mode);
  const std::string& path() const { return path_; }

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Hands the buffer to the system; with `mayStartSync` it may also start a
  // background sync of the window just completed.
  Status flush(bool mayStartSync = true);
  void close();

  int fd_ = -1;
  std::string path_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t position_ = 0;       // the file offset where the buffer goes
  std::int64_t writebackFrom_ = 0;  // start of the pages not yet sent on their way
  std::int64_t writebackBytes_ = kWritebackBytes;
  std::thread syncer_;  // a background fdatasync, while one runs
  std::shared_ptr<std::atomic<bool>> syncing_ = std::make_shared<std::atomic<bool>>(false);

 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::int64_t kWritebackBytes = 64 << 20;
};

// Another process (or another writer in this one) holds the file's lock.
inline constexpr ErrorCode kFileBusy{"the file is in use by another writer"};

}  // namespace hb
