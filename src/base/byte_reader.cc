/*
 * Opens a file and checks that it is regular, then hands it to FileByteReader. That reader owns
 * the descriptor and serves each read with pread at an explicit offset, so reads share no file
 * position. The size is fixed at opening, and later growth is never visible.
 */
#include "base/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace hb {
namespace {

class FileByteReader final : public ByteReader {
 public:
  FileByteReader(int fd, std::string path, std::int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~FileByteReader() override { ::close(fd_); }
  FileByteReader(const FileByteReader&) = delete;
  FileByteReader& operator=(const FileByteReader&) = delete;

  std::int64_t size() const override { return size_; }
  Status read(std::int64_t offset, std::span<std::uint8_t> out) override {
    // The check compares out.size() with size_ - offset rather than adding to offset, so no sum
    // can overflow; offset equal to size_ with an empty span passes.
    if (offset < 0 || offset > size_ || static_cast<std::int64_t>(out.size()) > size_ - offset) {
      return Error(strformat("read %s: beyond its %lld bytes", path_.c_str(), static_cast<long long>(size_)));
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(strformat("read %s: %s", path_.c_str(), std::strerror(errno)));
      // pread returning 0 before the span is full means the file was truncated after its size was
      // taken.
      if (n == 0) return Error(strformat("read %s: the file got shorter", path_.c_str()));
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
  std::int64_t size_;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> openFileReader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(strformat("open %s: %s", path.c_str(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(strformat("stat %s: %s", path.c_str(), std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(strformat("open %s: not a regular file", path.c_str()));
  }
  // The descriptor passes to the reader, whose destructor closes it.
  return std::unique_ptr<ByteReader>(std::make_unique<FileByteReader>(fd, path, static_cast<std::int64_t>(st.st_size)));
}

}  // namespace hb
