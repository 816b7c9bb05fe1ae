/*
 * Checks WAV::encode, which turns 16-bit samples plus a rate and channel count into one byte
 * vector: a 44-byte RIFF/WAVE header followed by the samples. One test pins a whole two-sample
 * file byte for byte. Another reads each header field back through the little-endian helpers over
 * several rates and channel counts. The last checks the sample limit that keeps the 32-bit size
 * fields from overflowing.
 */
#include "app/core/dictation/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hb::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes at off as a little-endian unsigned value. The top byte is widened before the
// shift by 24, so a byte of 0x80 or more lands in an unsigned value instead of overflowing a
// signed int.
std::uint32_t le32(const Bytes& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, size_t off) { return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8)); }

TEST(WAV, TwoSamplesAreTheExactCanonicalFile) {
  const std::vector<std::int16_t> samples{1, -2};
  // clang-format off
  const Bytes expected{
      'R', 'I', 'F', 'F', 40, 0, 0, 0,       // 36 + 4 data bytes
      'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
      16, 0, 0, 0,                            // fmt chunk size
      1, 0,                                   // integer PCM
      1, 0,                                   // channels
      0x80, 0x3E, 0, 0,                       // 16000 Hz
      0x00, 0x7D, 0, 0,                       // byte rate 32000
      2, 0,                                   // block align
      16, 0,                                  // bits per sample
      'd', 'a', 't', 'a', 4, 0, 0, 0,        //
      0x01, 0x00, 0xFE, 0xFF};
  // clang-format on
  EXPECT_EQ(WAV::encode(samples, 16000, 1), expected);
}

TEST(WAV, HeaderFieldsFollowRateAndChannels) {
  struct Case {
    size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t byteRate;
    std::uint16_t blockAlign;
  };
  // Byte rate is rate times channels times 2, and block align is channels times 2. For example,
  // 44100 × 2 × 2 = 176400 and 2 × 2 = 4, while 8000 × 3 × 2 = 48000. The zero-sample case checks
  // a header with an empty data chunk.
  for (const Case& c : {Case{0, 16000, 1, 32000, 2}, Case{16000, 16000, 1, 32000, 2}, Case{6, 44100, 2, 176400, 4},
                        Case{3, 8000, 3, 48000, 6}}) {
    SCOPED_TRACE(::testing::Message() << c.samples << " samples, " << c.rate << " Hz, " << c.channels << " ch");
    const std::vector<std::int16_t> samples(c.samples, 7);
    const Bytes b = WAV::encode(samples, c.rate, c.channels);
    const std::uint32_t dataSize = static_cast<std::uint32_t>(c.samples * 2);
    // The total is the 44-byte header plus two bytes per sample. The RIFF size at offset 4 counts
    // everything after its own 8 bytes, hence 36 + dataSize.
    ASSERT_EQ(b.size(), 44 + dataSize);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(le32(b, 4), 36 + dataSize);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1u);
    EXPECT_EQ(le16(b, 22), c.channels);
    EXPECT_EQ(le32(b, 24), c.rate);
    EXPECT_EQ(le32(b, 28), c.byteRate);
    EXPECT_EQ(le16(b, 32), c.blockAlign);
    EXPECT_EQ(le16(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(le32(b, 40), dataSize);
  }
}

TEST(WAV, OneSecondAtTheAppRateIs32044Bytes) {
  // 16000 samples × 2 bytes = 32000 data bytes, plus the 44-byte header.
  EXPECT_EQ(WAV::encode(std::vector<std::int16_t>(16000), 16000, 1).size(), 32044u);
}

TEST(WAV, SamplesAreLittleEndianInOrder) {
  const std::vector<std::int16_t> samples{0, 32767, -32768, -1, 0x1234};
  const Bytes b = WAV::encode(samples, 16000, 1);
  // Each sample is written low byte first: 32767 becomes FF 7F, -32768 becomes 00 80, -1 becomes
  // FF FF and 0x1234 becomes 34 12.
  EXPECT_EQ(Bytes(b.begin() + 44, b.end()), (Bytes{0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF, 0x34, 0x12}));
}

TEST(WAV, LargestEncodableDataStillFitsTheSizeFields) {
  // 36 + data size must fit 32 bits: at most 4294967259 data bytes, whole samples.
  EXPECT_EQ(WAV::maxSamples(1), 2147483629u);
  EXPECT_LE(36 + 2 * static_cast<std::uint64_t>(WAV::maxSamples(1)), 0xFFFFFFFFull);
  EXPECT_EQ(WAV::maxSamples(2) % 2, 0u);
  EXPECT_EQ(WAV::maxSamples(3) % 3, 0u);
}

}  // namespace
}  // namespace hb::app
