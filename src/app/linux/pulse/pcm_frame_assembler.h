// PcmFrameAssembler: turns a byte stream of interleaved 32-bit float samples
// into whole frames.
//
// The sound server hands over captured audio in chunks of bytes whose size
// need not be a multiple of the frame size. The assembler keeps the trailing
// partial frame of one chunk and puts it in front of the next, so every span
// it returns holds whole frames only and no sample is lost or duplicated at a
// chunk boundary.
//
// Threading: used by one thread at a time (the capture thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hb::app {

class PcmFrameAssembler {
 public:
  // `channels` floats make one frame; 0 is treated as 1.
  explicit PcmFrameAssembler(std::uint32_t channels = 1);

  // Appends `bytes` and returns the whole frames now complete (possibly none),
  // as interleaved floats. The span stays valid until the next push() or
  // reset().
  std::span<const float> push(std::span<const std::byte> bytes);
  // Like push() with `count` zero bytes (a gap in the capture), at most
  // `maxBytes` of them; the rest of a longer gap is dropped.
  std::span<const float> pushSilence(std::size_t count, std::size_t maxBytes);
  // Forgets the partial frame and sets the channel count for a new stream.
  void reset(std::uint32_t channels);

  std::size_t frameBytes() const { return frameBytes_; }
  std::size_t pendingBytes() const { return carryLen_; }

 private:
  // Appends `count` bytes: copies of `bytes` or, when `bytes` is null, zeros.
  std::span<const float> append(const std::byte* bytes, std::size_t count);

  std::size_t frameBytes_;
  std::vector<std::byte> carry_;  // the partial frame: fewer than frameBytes_ bytes
  std::size_t carryLen_ = 0;
  std::vector<float> out_;
};

}  // namespace hb::app
