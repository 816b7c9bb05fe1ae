#include "app/linux/pulse/pcm_frame_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace hb::app {
namespace {

std::vector<std::byte> bytesOf(const std::vector<float>& v) {
  std::vector<std::byte> out(v.size() * sizeof(float));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Feeds `input` split at the given byte counts (cycling) and collects every
// frame handed out, checking that each output holds whole frames only.
std::vector<float> feed(PcmFrameAssembler& a, const std::vector<std::byte>& input, std::vector<size_t> cuts) {
  std::vector<float> got;
  size_t pos = 0;
  for (size_t k = 0; pos < input.size(); ++k) {
    const size_t n = std::min(cuts[k % cuts.size()], input.size() - pos);
    auto frames = a.push(std::span(input).subspan(pos, n));
    EXPECT_EQ(frames.size() * sizeof(float) % a.frameBytes(), 0u) << "partial frame handed out";
    got.insert(got.end(), frames.begin(), frames.end());
    pos += n;
  }
  return got;
}

TEST(PcmFrameAssembler, OddChunkBoundariesLoseAndRepeatNothing) {
  std::vector<float> samples;
  samples.reserve(3 * 1000);
  for (int i = 0; i < 3 * 1000; ++i) samples.push_back(static_cast<float>(i) * 0.001f - 1.0f);
  const auto input = bytesOf(samples);
  for (const std::vector<size_t>& cuts :
       std::vector<std::vector<size_t>>{{input.size()}, {1}, {5}, {7, 1, 13}, {11, 4096}, {12, 12, 3}}) {
    PcmFrameAssembler a(3);
    const auto got = feed(a, input, cuts);
    EXPECT_EQ(got, samples) << "first cut " << cuts[0];
    EXPECT_EQ(a.pendingBytes(), 0u);
  }
}

TEST(PcmFrameAssembler, KeepsTheTrailingPartialFrameUntilItCompletes) {
  PcmFrameAssembler a(2);
  const auto input = bytesOf({0.25f, -0.5f, 0.75f, 1.0f});
  EXPECT_TRUE(a.push(std::span(input).first(6)).empty());
  EXPECT_EQ(a.pendingBytes(), 6u);
  const auto frames = a.push(std::span(input).subspan(6, 5));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], 0.25f);
  EXPECT_EQ(frames[1], -0.5f);
  EXPECT_EQ(a.pendingBytes(), 3u);
  // A new stream starts clean: the old partial frame never leaks into it.
  a.reset(1);
  const auto next = bytesOf({0.125f});
  const auto one = a.push(next);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 0.125f);
}

TEST(PcmFrameAssembler, GapsBecomeBoundedSilenceInFrameStep) {
  PcmFrameAssembler a(2);
  const auto input = bytesOf({0.5f, 0.5f});
  EXPECT_TRUE(a.push(std::span(input).first(4)).empty());
  // The gap completes the pending frame with zeros and adds whole zero frames;
  // a gap longer than the cap is cut to it.
  const auto gap = a.pushSilence(1000000, 20);
  ASSERT_EQ(gap.size(), 6u);  // (4 pending + 20) bytes = 3 frames of 2 floats
  EXPECT_EQ(gap[0], 0.5f);
  for (size_t i = 1; i < gap.size(); ++i) EXPECT_EQ(gap[i], 0.0f);
  EXPECT_EQ(a.pendingBytes(), 0u);
}

}  // namespace
}  // namespace hb::app
