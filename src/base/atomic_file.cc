/*
 * Writes, appends and reads whole files through raw POSIX calls, and every failure becomes an
 * Error naming the operation, the path and strerror's text. writeFileAtomic puts the data in a
 * randomly named sibling, syncs it and renames it over the target. readRegularFileWithOwner checks
 * the opened descriptor, not the name, before reading, and readRegularFile keeps only its data.
 * Each read loop retries on EINTR and enforces a byte cap.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace hb {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(strformat("%.*s %s: %s", static_cast<int>(op.size()), op.data(), path.c_str(), std::strerror(err)));
}

std::string tempName(const std::string& path) {
  // One generator per thread, seeded once, so concurrent writers need no lock; the 64-bit value
  // printed as 16 hex digits makes two equal names unlikely.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return strformat("%s.tmp-%016llx", path.c_str(), static_cast<unsigned long long>(rng()));
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp;
  int fd = -1;
  // O_EXCL makes an existing name fail with EEXIST instead of being reused; only that error earns
  // another try, up to eight names.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = tempName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return sysError("open", tmp, errno);
  }
  // All eight names were taken: EEXIST is reported against the last one tried.
  if (fd < 0) return sysError("open", tmp, EEXIST);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  // The mode given to open is masked by the umask; fchmod sets it exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked, so the loop advances until all are out; empty data
  // writes nothing and still yields an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the device before the rename, or a crash could leave the name pointing at
  // incomplete contents.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // A failing close can report a deferred write error, so it too abandons the temporary file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, err);
  }
  return Ok();
}

Status appendToFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sysError("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Error(strformat("read %s: file larger than %zu bytes", path.c_str(), maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<RegularFile> readRegularFileWithOwner(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for
  // a writer; on the regular file that remains it changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(strformat("read %s: not a regular file", path.c_str()));
  // A negative st_size is rejected before the cast to unsigned could turn it huge.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Error(strformat("read %s: file larger than %zu bytes", path.c_str(), maxBytes));
  }
  RegularFile file;
  file.ownerUid = st.st_uid;
  file.mode = st.st_mode & 07777;
  std::string& out = file.data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    // The file may grow after the fstat: the cap holds for what is read too.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return Error(strformat("read %s: file larger than %zu bytes", path.c_str(), maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return file;
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  auto file = readRegularFileWithOwner(path, maxBytes);
  if (!file.ok()) return file.error();
  return std::move(file.value().data);
}

unsigned currentUserId() { return static_cast<unsigned>(::getuid()); }

}  // namespace hb
