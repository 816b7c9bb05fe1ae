// ByteReader: random access to a run of bytes of known size, for parsers that
// must look at a large file piece by piece (a model of gigabytes) without
// loading it. Every read names its offset and length; a read that reaches
// past the end is an error, never a short read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace hb {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::int64_t size() const = 0;
  // Fills `out` with the bytes at [offset, offset + out.size()).
  virtual Status read(std::int64_t offset, std::span<std::uint8_t> out) = 0;
};

// Over bytes in memory, which must outlive it.
class SpanByteReader final : public ByteReader {
 public:
  explicit SpanByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  Status read(std::int64_t offset, std::span<std::uint8_t> out) override {
    if (offset < 0 || offset > size() || static_cast<std::int64_t>(out.size()) > size() - offset) {
      return Error("read beyond the end");
    }
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return Ok();
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Over a regular file, opened for reading now; its size is taken at opening.
Result<std::unique_ptr<ByteReader>> openFileReader(const std::string& path);

}  // namespace hb
