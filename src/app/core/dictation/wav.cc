/*
 * Builds a WAV file in memory. put32 and put16 write the header fields byte by byte in
 * little-endian order, and the samples follow the header. The sample count is capped at
 * maxSamples, so the 32-bit size fields match the bytes written.
 */
#include "app/core/dictation/wav.h"

#include <algorithm>
#include <cstring>

namespace hb::app {
namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::size_t WAV::maxSamples(std::uint16_t channels) {
  // The RIFF size field holds 36 + data size, so data may be at most 4294967259 bytes. Halving for
  // 2-byte samples gives 2147483629, and stereo rounds that down to 2147483628 so that no frame is
  // split.
  const std::uint64_t maxData = 0xFFFFFFFFull - 36;
  std::uint64_t samples = maxData / 2;
  if (channels > 1) samples -= samples % channels;
  return static_cast<std::size_t>(samples);
}

std::vector<std::uint8_t> WAV::encode(std::span<const std::int16_t> samples, std::uint32_t sampleRate,
                                      std::uint16_t channels) {
  const std::size_t count = std::min(samples.size(), maxSamples(channels));
  const auto dataSize = static_cast<std::uint32_t>(count * 2);
  std::vector<std::uint8_t> out(kHeaderSize + count * 2);
  std::uint8_t* h = out.data();
  std::memcpy(h + 0, "RIFF", 4);
  put32(h + 4, 36 + dataSize);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, channels);
  put32(h + 24, sampleRate);
  // The byte rate is sampleRate × channels × 2, computed in 64 bits before narrowing; 16000 Hz
  // mono gives 32000.
  put32(h + 28, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sampleRate) * channels * 16 / 8));
  put16(h + 32, static_cast<std::uint16_t>(channels * 16 / 8));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataSize);
  std::uint8_t* d = h + kHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // The cast to uint16 keeps the two's-complement bit pattern, so -1 is written as the bytes
    // 0xFF 0xFF.
    put16(d + 2 * i, static_cast<std::uint16_t>(samples[i]));
  }
  return out;
}

}  // namespace hb::app
