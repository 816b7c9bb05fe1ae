// WAV: the canonical 44-byte RIFF/WAVE header in front of 16-bit PCM samples.
//
// This is the file every transcription server receives: little-endian,
// integer PCM, 16 bits per sample, interleaved by channel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hb::app {

class WAV {
 public:
  WAV() = delete;

  static constexpr std::size_t kHeaderSize = 44;
  // The most samples whose data size still fits the 32-bit size fields
  // (RIFF size = 36 + data size), rounded down to whole frames.
  static std::size_t maxSamples(std::uint16_t channels);

  // The header followed by the samples. Samples beyond maxSamples(channels)
  // are left out, so the size fields always describe the bytes written.
  static std::vector<std::uint8_t> encode(std::span<const std::int16_t> samples, std::uint32_t sampleRate,
                                          std::uint16_t channels);
};

}  // namespace hb::app
