#include "app/linux/pulse/pcm_frame_assembler.h"

#include <algorithm>
#include <cstring>

namespace hb::app {

PcmFrameAssembler::PcmFrameAssembler(std::uint32_t channels) { reset(channels); }

void PcmFrameAssembler::reset(std::uint32_t channels) {
  frameBytes_ = sizeof(float) * std::max<std::uint32_t>(channels, 1);
  carry_.assign(frameBytes_, std::byte{0});
  carryLen_ = 0;
}

std::span<const float> PcmFrameAssembler::push(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  return append(bytes.data(), bytes.size());
}

std::span<const float> PcmFrameAssembler::pushSilence(std::size_t count, std::size_t maxBytes) {
  return append(nullptr, std::min(count, maxBytes));
}

std::span<const float> PcmFrameAssembler::append(const std::byte* bytes, std::size_t count) {
  const std::size_t total = carryLen_ + count;
  if (total < frameBytes_) {
    if (bytes) {
      std::memcpy(carry_.data() + carryLen_, bytes, count);
    } else {
      std::memset(carry_.data() + carryLen_, 0, count);
    }
    carryLen_ = total;
    return {};
  }
  const std::size_t whole = total / frameBytes_ * frameBytes_;
  const std::size_t fromInput = whole - carryLen_;  // bytes of this chunk that complete frames
  out_.resize(whole / sizeof(float));
  auto* dst = reinterpret_cast<std::byte*>(out_.data());
  std::memcpy(dst, carry_.data(), carryLen_);
  if (bytes) {
    std::memcpy(dst + carryLen_, bytes, fromInput);
  } else {
    std::memset(dst + carryLen_, 0, fromInput);
  }
  carryLen_ = count - fromInput;
  if (bytes) {
    std::memcpy(carry_.data(), bytes + fromInput, carryLen_);
  } else {
    std::memset(carry_.data(), 0, carryLen_);
  }
  return out_;
}

}  // namespace hb::app
