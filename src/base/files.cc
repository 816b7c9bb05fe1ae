/*
 * Implements folder creation and removal and a locked, buffered file writer on raw POSIX calls.
 * removeTree descends with openat and unlinkat relative to each opened folder, keeps going after a
 * failure and returns only the first one. FileWriter gathers writes into a buffer, flushes it with
 * pwrite at position_ and starts a background fdatasync each time a window of writebackBytes_ has
 * filled. The shared syncing_ flag stops a second sync from starting while one runs. close()
 * flushes without starting a sync and joins the thread before the descriptor goes.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace hb {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(strformat("%.*s %s: %s", static_cast<int>(op.size()), op.data(), path.c_str(), std::strerror(err)));
}

// Empties the folder open at `fd` (which this takes over) and everything
// below it; `shown` names it in errors.
Status emptyFolderAt(int fd, const std::string& shown, int depth) {
  // fdopendir takes over fd on success, so only the failure path closes it by hand; closedir
  // releases it later.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return sysError("open folder", shown, err);
  }
  Status first = Ok();
  std::vector<std::string> names;
  // All names are gathered before anything is removed, so removals do not disturb the directory
  // stream being read.
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    std::string child = shown;
    child.append("/").append(name);
    // Each entry is first tried as a file; ENOENT means it already went away, which is what
    // removal wants.
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Unlinking a folder fails with EISDIR or EPERM depending on the system; any other error is
    // recorded and the entry skipped.
    if (errno != EISDIR && errno != EPERM) {
      if (first.ok()) first = sysError("remove", child, errno);
      continue;
    }
    // Stops descending past 256 levels and reports ELOOP instead of recursing without end.
    if (depth > 256) {
      if (first.ok()) first = sysError("remove", child, ELOOP);
      continue;
    }
    // O_NOFOLLOW with O_DIRECTORY makes a link swapped in here fail to open rather than lead
    // outside the tree.
    const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (first.ok()) first = sysError("open folder", child, errno);
      continue;
    }
    Status inner = emptyFolderAt(sub, child, depth + 1);
    if (!inner.ok() && first.ok()) first = inner;
    // The folder is removed even after a failure inside it; ENOENT counts as done.
    if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
      first = sysError("remove", child, errno);
    }
  }
  ::closedir(dir);
  return first;
}

}  // namespace

Status removeTree(const std::string& path) {
  if (path.empty()) return Error("remove: empty path");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return sysError("remove", path, errno);
  }
  // lstat does not follow links, so a link at path is removed as a file, never descended into.
  if (!S_ISDIR(st.st_mode)) return removeFile(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open folder", path, errno);
  Status emptied = emptyFolderAt(fd, path, 0);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return emptied.ok() ? sysError("remove", path, errno) : emptied;
  }
  return emptied;
}

Status makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("create folder: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error(strformat("create folder %s: %s", path.c_str(), std::strerror(ENOTDIR)));
  }
  // Parents first; "/" and "." always exist, so the recursion ends.
  if (auto slash = path.find_last_not_of('/'); slash != std::string::npos) {
    // For "/a/b/", slash lands on the b and cut on the slash before it, so "/a" is made first;
    // when cut is 0 the parent is "/", and without a slash no parent is made.
    auto cut = path.rfind('/', slash);
    if (cut != std::string::npos && cut > 0) {
      if (Status st2 = makeFolders(path.substr(0, cut), mode); !st2.ok()) return st2;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Someone else made it in between: fine as long as it is a folder.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return sysError("create folder", path, errno);
  }
  // mkdir applies the umask; the folder must be readable by the server too.
  if (::chmod(path.c_str(), mode) != 0) return sysError("chmod", path, errno);
  return Ok();
}

Status makeFolder(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("create folder: empty path");
  if (::mkdir(path.c_str(), mode) != 0) {
    struct stat st {};
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return sysError("create folder", path, errno);
  }
  if (::chmod(path.c_str(), mode) != 0) return sysError("chmod", path, errno);
  return Ok();
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " -> " + to, errno);
  return Ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return Ok();
}

Status setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return sysError("chmod", path, errno);
  return Ok();
}

Result<FileWriter> FileWriter::openLocked(const std::string& path, unsigned mode, std::int64_t writebackBytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  FileWriter w(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(strformat("open %s: not a regular file", path.c_str()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::wrap("lock " + path, Error(kFileBusy));
    return sysError("lock", path, errno);
  }
  // Writing continues from the current end, and the sync window starts there, so bytes already in
  // the file never count toward it.
  w.position_ = w.writebackFrom_ = static_cast<std::int64_t>(st.st_size);
  // The window is clamped to at least 1, so a zero or negative value still needs one new byte
  // before a sync starts.
  w.writebackBytes_ = std::max<std::int64_t>(writebackBytes, 1);
  return Result<FileWriter>(std::move(w));
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      position_(other.position_),
      writebackFrom_(other.writebackFrom_),
      writebackBytes_(other.writebackBytes_),
      syncer_(std::move(other.syncer_)),
      syncing_(std::move(other.syncing_)) {
  // The moved-from writer gets a flag of its own, so it never shares state with the thread now
  // owned here.
  other.syncing_ = std::make_shared<std::atomic<bool>>(false);
}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    // This writer's own file is closed first, which also joins any sync it started, before the
    // other's state is taken over.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    position_ = other.position_;
    writebackFrom_ = other.writebackFrom_;
    writebackBytes_ = other.writebackBytes_;
    syncer_ = std::move(other.syncer_);
    syncing_ = std::exchange(other.syncing_, std::make_shared<std::atomic<bool>>(false));
  }
  return *this;
}

FileWriter::~FileWriter() { close(); }

void FileWriter::close() {
  // The last flush must not start a sync of its own: that thread would use
  // the descriptor closed below, and a joinable thread left behind in
  // syncer_ ends the process when it is destroyed or assigned over.
  if (fd_ >= 0) (void)flush(/*mayStartSync=*/false);
  // Waits for a background fdatasync so it never runs on a closed or reused descriptor.
  if (syncer_.joinable()) syncer_.join();
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

Status FileWriter::flush(bool mayStartSync) {
  const std::uint8_t* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    // pwrite at an explicit offset leaves the descriptor's position out of play, so truncate only
    // has to move position_.
    ssize_t n = ::pwrite(fd_, p, left, position_);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // What was written stays written; the rest is dropped with the error.
      buffer_.clear();
      return sysError("write", path_, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    position_ += n;
  }
  buffer_.clear();
  // With a 64 MiB window, once position_ is 64 MiB past writebackFrom_ a sync starts and
  // writebackFrom_ moves up; while one still runs, the window keeps growing instead.
  if (mayStartSync && position_ - writebackFrom_ >= writebackBytes_ && !syncing_->load()) {
    // Put what was written so far on the device in the background while the
    // writing goes on, so the closing sync() has only the last stretch left.
    if (syncer_.joinable()) syncer_.join();
    syncing_->store(true);
    // The thread captures the descriptor and the shared flag, not this, so moving the writer
    // leaves it nothing stale to touch.
    syncer_ = std::thread([fd = fd_, flag = syncing_] {
      (void)::fdatasync(fd);
      flag->store(false);
    });
    writebackFrom_ = position_;
  }
  return Ok();
}

Result<std::int64_t> FileWriter::size() {
  if (Status st = flush(); !st.ok()) return st.error();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

Status FileWriter::truncate(std::int64_t length) {
  auto current = size();
  if (!current.ok()) return current.error();
  if (length < 0 || length > *current) {
    return Error(strformat("truncate %s: %lld is beyond its %lld bytes", path_.c_str(), static_cast<long long>(length),
                           static_cast<long long>(*current)));
  }
  if (::ftruncate(fd_, length) != 0) return sysError("truncate", path_, errno);
  position_ = length;
  // A window start past the new end would delay the next background sync, so it is pulled back.
  writebackFrom_ = std::min(writebackFrom_, length);
  return Ok();
}

Status FileWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
  while (!bytes.empty()) {
    // Each pass takes only what fits and flushes when the buffer fills: 2.5 MiB into an empty 1
    // MiB buffer flushes twice and leaves 0.5 MiB buffered.
    const std::size_t n = std::min(bytes.size(), kBufferBytes - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buffer_.size() == kBufferBytes) {
      if (Status st = flush(); !st.ok()) return st;
    }
  }
  return Ok();
}

Status FileWriter::sync() {
  if (Status st = flush(); !st.ok()) return st;
  // The background fdatasync is joined before the full fsync, which then covers everything written
  // so far.
  if (syncer_.joinable()) syncer_.join();
  if (::fsync(fd_) != 0) return sysError("fsync", path_, errno);
  return Ok();
}

Status FileWriter::setMode(unsigned mode) {
  if (Status st = flush(); !st.ok()) return st;
  if (::fchmod(fd_, mode) != 0) return sysError("chmod", path_, errno);
  return Ok();
}

}  // namespace hb
