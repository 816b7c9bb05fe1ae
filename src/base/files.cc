#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace hb {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(strformat("%.*s %s: %s", static_cast<int>(op.size()), op.data(), path.c_str(),
                         std::strerror(err)));
}

}  // namespace

Status makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("create folder: empty path");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error(strformat("create folder %s: %s", path.c_str(), std::strerror(ENOTDIR)));
  }
  // Parents first; "/" and "." always exist, so the recursion ends.
  if (auto slash = path.find_last_not_of('/'); slash != std::string::npos) {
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

bool isRegularFile(const std::string& path) {
  struct stat st{};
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

Result<FileWriter> FileWriter::openLocked(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  FileWriter w(fd, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(strformat("open %s: not a regular file", path.c_str()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::wrap("lock " + path, Error(kFileBusy));
    return sysError("lock", path, errno);
  }
  if (::lseek(fd, 0, SEEK_END) < 0) return sysError("seek", path, errno);
  return Result<FileWriter>(std::move(w));
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::int64_t> FileWriter::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

Status FileWriter::truncate(std::int64_t length) {
  auto current = size();
  if (!current.ok()) return current.error();
  if (length < 0 || length > *current) {
    return Error(strformat("truncate %s: %lld is beyond its %lld bytes", path_.c_str(),
                           static_cast<long long>(length), static_cast<long long>(*current)));
  }
  if (::ftruncate(fd_, length) != 0) return sysError("truncate", path_, errno);
  if (::lseek(fd_, length, SEEK_SET) < 0) return sysError("seek", path_, errno);
  return Ok();
}

Status FileWriter::write(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

Status FileWriter::sync() {
  if (::fsync(fd_) != 0) return sysError("fsync", path_, errno);
  return Ok();
}

Status FileWriter::setMode(unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return sysError("chmod", path_, errno);
  return Ok();
}

}  // namespace hb
