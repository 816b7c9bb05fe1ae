/*
 * Checks the soxr-backed resampler, which a factory builds for an input format and an output rate,
 * and whose process() takes interleaved float frames and writes 16-bit samples, returning how many
 * it wrote. The helpers make sine tones, feed them in buffers of chosen sizes, and measure the
 * output's level and pitch. The tests cover a 48 kHz stereo tone becoming 16 kHz mono, averaging
 * of channels, state carried across buffers, clipping at full scale, refusal of unusable formats,
 * and a Recorder that turns captured frames into a 16 kHz mono WAV.
 */
#include "app/linux/soxr_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/core/dictation/recorder.h"
#include "app/testing/fake_audio.h"

namespace hb::app {
namespace {

// Interleaved frames whose channel c is amp[c] * sin(2 pi f t), starting at frame `first`.
std::vector<float> tone(double rate, double freq, size_t frames, const std::vector<float>& amp, size_t first = 0) {
  std::vector<float> out;
  out.reserve(frames * amp.size());
  for (size_t i = 0; i < frames; ++i) {
    const double v = std::sin(2 * std::numbers::pi * freq * static_cast<double>(first + i) / rate);
    for (float a : amp) out.push_back(static_cast<float>(a * v));
  }
  return out;
}

// Feeds `input` (channels interleaved) in buffers of the given frame counts,
// cycling through them, sizing the output like the recorder does.
std::vector<std::int16_t> run(Resampler& r, const std::vector<float>& input, std::uint32_t channels, double inRate,
                              double outRate, std::vector<size_t> chunks) {
  std::vector<std::int16_t> all;
  size_t pos = 0;
  for (size_t k = 0; pos < input.size() / channels; ++k) {
    const size_t frames = std::min(chunks[k % chunks.size()], input.size() / channels - pos);
    // Room for the expected output plus 1024 samples of slack: 4096 frames from 48 kHz to 16 kHz
    // give 1365.33 + 1024, cast to 2389.
    std::vector<std::int16_t> out(static_cast<size_t>(outRate / inRate * static_cast<double>(frames) + 1024));
    auto n = r.process(std::span(input).subspan(pos * channels, frames * channels), out);
    EXPECT_TRUE(n.ok());
    // Only the first *n samples were written; the rest of the buffer is slack.
    all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    pos += frames;
  }
  return all;
}

double rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (auto v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

// Upward zero crossings per second.
double frequency(std::span<const std::int16_t> s, double rate) {
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0 && s[i] >= 0);
  // Crossings per sample times the rate: 440 crossings over 16000 samples at 16 kHz gives 440 Hz.
  return crossings * rate / static_cast<double>(s.size());
}

TEST(SoxrResampler, StereoAt48kBecomesMonoAt16kKeepingTheTone) {
  SoxrResamplerFactory factory;
  auto r = factory.make({48000, 2}, 16000);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto input = tone(48000, 440, 48000, {0.5f, 0.5f});
  const auto out = run(**r, input, 2, 48000, 16000, {4096});
  // One third of the frames, less what the filter still holds (about 20 ms).
  EXPECT_LE(out.size(), 16000u);
  EXPECT_GE(out.size(), 15500u) << "filter delay over 30 ms";
  // The first 1000 samples (about 62 ms at 16 kHz) hold the filter's start-up and are left out of
  // the measures.
  const auto steady = std::span(out).subspan(1000);
  EXPECT_NEAR(frequency(steady, 16000), 440, 2);
  // A sine of amplitude A has an RMS of A divided by the square root of 2: 0.5 * 32767 / 1.414 is
  // about 11585.
  EXPECT_NEAR(rms(steady), 0.5 * 32767 / std::sqrt(2.0), 100);
}

TEST(SoxrResampler, ChannelsAreAveraged) {
  SoxrResamplerFactory factory;
  struct Case {
    std::vector<float> amp;
    double expectedRms;
  };
  // Opposite channels cancel to silence, 0.8 beside silence averages to 0.4, and four equal
  // channels of 0.3 stay at 0.3.
  for (const Case& c : {Case{{0.8f, -0.8f}, 0}, Case{{0.8f, 0}, 0.4}, Case{{0.3f, 0.3f, 0.3f, 0.3f}, 0.3}}) {
    const auto channels = static_cast<std::uint32_t>(c.amp.size());
    auto r = factory.make({44100, channels}, 16000);
    ASSERT_TRUE(r.ok());
    const auto out = run(**r, tone(44100, 300, 44100, c.amp), channels, 44100, 16000, {4096});
    EXPECT_NEAR(rms(std::span(out).subspan(1000)), c.expectedRms * 32767 / std::sqrt(2.0), 60)
        << channels << " channels";
  }
}

TEST(SoxrResampler, StateCarriesAcrossBuffersSoChunkingDoesNotMatter) {
  SoxrResamplerFactory factory;
  const auto input = tone(48000, 1000, 3 * 48000 / 2, {0.4f, 0.2f});
  auto whole = factory.make({48000, 2}, 16000);
  auto pieces = factory.make({48000, 2}, 16000);
  ASSERT_TRUE(whole.ok() && pieces.ok());
  const auto a = run(**whole, input, 2, 48000, 16000, {input.size() / 2});
  // Uneven buffer sizes, down to a single frame, cycle until all 72000 frames are fed.
  const auto b = run(**pieces, input, 2, 48000, 16000, {4096, 1, 333, 1000, 17});
  // Both hold back the same filter delay, so the outputs line up sample by sample.
  const size_t n = std::min(a.size(), b.size());
  // 1.5 s at 16 kHz is 24000 samples, less the filter delay.
  ASSERT_GT(n, 23000u);
  for (size_t i = 0; i < n; ++i) ASSERT_NEAR(a[i], b[i], 1) << "sample " << i;
}

TEST(SoxrResampler, FullScaleInputClipsInsteadOfWrapping) {
  SoxrResamplerFactory factory;
  auto r = factory.make({16000, 1}, 16000);
  ASSERT_TRUE(r.ok());
  const auto out = run(**r, std::vector<float>(16000, 1.5f), 1, 16000, 16000, {4096});
  ASSERT_FALSE(out.empty());
  // Only the second half is checked, past the start-up; 1.5 must clip to 32767 rather than wrap to
  // a negative value.
  for (size_t i = out.size() / 2; i < out.size(); ++i) ASSERT_EQ(out[i], 32767);
}

TEST(SoxrResampler, RefusesUnusableFormats) {
  SoxrResamplerFactory factory;
  for (auto [in, outRate] : std::vector<std::pair<AudioFormat, double>>{
           {{48000, 0}, 16000}, {{0, 2}, 16000}, {{48000, 2}, 0}, {{NAN, 1}, 16000}}) {
    EXPECT_FALSE(factory.make(in, outRate).ok()) << in.sampleRate << " " << in.channels << " " << outRate;
  }
}

TEST(RecorderWithSoxr, CapturedStereoAt48kBecomesAMono16kWav) {
  testing::FakeAudioInput input;
  SoxrResamplerFactory factory;
  Recorder recorder(input, factory, 16000);
  input.setFormat({48000, 2});
  ASSERT_TRUE(recorder.start().ok());
  for (size_t i = 0; i < 24; ++i) {
    // Each buffer starts its tone at frame i * 4000, so the 24 buffers join into one continuous 2
    // s sine.
    ASSERT_TRUE(input.deliver(tone(48000, 440, 4000, {0.5f, 0.5f}, i * 4000)));
  }
  auto wav = recorder.stop();
  ASSERT_TRUE(wav.has_value());
  ASSERT_GE(wav->size(), 44u);
  // The WAV header is 44 bytes, then two bytes per sample.
  const size_t samples = (wav->size() - 44) / 2;
  // 96000 frames at 48 kHz is 2 s, or 32000 samples at 16 kHz.
  EXPECT_LE(samples, 32000u);  // 96000 frames captured
  EXPECT_GE(samples, 31500u);
  // Byte 22 is the channel count and bytes 24 and 25 are the low bytes of the little-endian sample
  // rate.
  EXPECT_EQ((*wav)[22], 1);
  EXPECT_EQ((*wav)[24] | ((*wav)[25] << 8), 16000);
}

}  // namespace
}  // namespace hb::app
