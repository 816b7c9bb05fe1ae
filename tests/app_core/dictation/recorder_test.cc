/*
 * Exercises the Recorder, which installs a tap on an audio input, feeds each captured buffer
 * through a resampler from the factory, and on stop returns mono 16-bit WAV bytes at the target
 * rate. The helpers below read the WAV back: a little-endian header field, and the samples after
 * the 44-byte header. The tests cover start and stop order, repeated starts, start failures with
 * their messages, buffers that fail or do not match the format, late and cross-thread buffers, and
 * a recorder that is destroyed while still running.
 */
#include "app/core/dictation/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "app/testing/fake_audio.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using testing::FakeAudioInput;
using testing::FakeResamplerFactory;

std::uint32_t le32(const std::vector<std::uint8_t>& b, size_t off) {
  // The top byte is cast to uint32 so the shift by 24 happens in unsigned arithmetic rather than
  // in a promoted signed int.
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int16_t> out;
  // Samples start at byte 44, after the header, as little-endian int16 pairs; a trailing odd byte
  // is ignored.
  for (size_t i = 44; i + 1 < wav.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
  }
  return out;
}

// `frames` frames of a constant per channel value.
std::vector<float> constant(size_t frames, std::vector<float> perChannel) {
  std::vector<float> out;
  // Frames are interleaved: constant(2, {a, b}) gives a, b, a, b.
  for (size_t i = 0; i < frames; ++i) out.insert(out.end(), perChannel.begin(), perChannel.end());
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  FakeAudioInput input;
  FakeResamplerFactory resamplers;
  Recorder recorder{input, resamplers, 16000};
};

TEST_F(RecorderTest, StopWithoutStartOrWithoutBuffersGivesNothing) {
  EXPECT_FALSE(recorder.stop().has_value());
  EXPECT_TRUE(input.calls().empty());

  ASSERT_TRUE(recorder.start().ok());
  EXPECT_TRUE(recorder.isRunning());
  EXPECT_FALSE(recorder.stop().has_value());
  EXPECT_FALSE(recorder.isRunning());
  // Start removes any earlier tap before installing its own; stop removes the tap before stopping
  // the input.
  EXPECT_THAT(input.calls(), ElementsAre("inputFormat", "removeTap", "installTap", "start", "removeTap", "stop"));
  EXPECT_FALSE(input.hasTap());
  EXPECT_FALSE(input.running());
  // The recorder asks for taps of 4096 frames.
  EXPECT_EQ(input.lastBufferFrames(), 4096u);
}

TEST_F(RecorderTest, StereoAt48kBecomesMonoAt16kWav) {
  input.setFormat({48000, 2});
  ASSERT_TRUE(recorder.start().ok());
  // 0.25 and 0.75 mix to 0.5.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(input.deliver(constant(4800, {0.25f, 0.75f})));
  auto wav = recorder.stop();
  ASSERT_TRUE(wav.has_value());

  ASSERT_EQ(resamplers.made().size(), 1u);
  EXPECT_EQ(resamplers.made()[0].input.sampleRate, 48000);
  EXPECT_EQ(resamplers.made()[0].input.channels, 2u);
  EXPECT_EQ(resamplers.made()[0].outputRate, 16000);
  // Header offsets: channels at byte 22, sample rate at 24, data size at 40, which is 2 bytes
  // times 16000 samples, or 32000.
  EXPECT_EQ(le32(*wav, 24), 16000u);  // sample rate
  EXPECT_EQ((*wav)[22], 1);           // channels
  auto samples = samplesOf(*wav);
  EXPECT_EQ(samples.size(), 16000u);  // one third of 48000 frames
  EXPECT_EQ(le32(*wav, 40), 2 * samples.size());
  for (auto s : samples) ASSERT_EQ(s, 16384);
}

TEST_F(RecorderTest, SecondStartKeepsTheFirstRecordingGoing) {
  input.setFormat({16000, 1});
  ASSERT_TRUE(recorder.start().ok());
  input.deliver(constant(100, {0.5f}));
  // A start while already running changes nothing: one tap and one resampler, and both buffers,
  // 100 + 50 = 150 frames, land in the same WAV.
  ASSERT_TRUE(recorder.start().ok());
  input.deliver(constant(50, {-0.5f}));
  EXPECT_EQ(input.tapsInstalled(), 1);
  EXPECT_EQ(resamplers.made().size(), 1u);
  auto wav = recorder.stop();
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(samplesOf(*wav).size(), 150u);
}

TEST_F(RecorderTest, EachRecordingStartsEmptyWithAFreshResampler) {
  input.setFormat({16000, 1});
  ASSERT_TRUE(recorder.start().ok());
  input.deliver(constant(100, {0.5f}));
  ASSERT_EQ(samplesOf(*recorder.stop()).size(), 100u);
  ASSERT_TRUE(recorder.start().ok());
  input.deliver(constant(30, {0.5f}));
  ASSERT_EQ(samplesOf(*recorder.stop()).size(), 30u);
  // Each start builds a new resampler, so the count grows to 2 and the second WAV holds only its
  // own 30 samples.
  EXPECT_EQ(resamplers.made().size(), 2u);
}

TEST_F(RecorderTest, StartFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    AudioFormat format;
    double targetRate;
    bool refuseResampler;
    std::string message;
  };
  const std::string noInput = "No input audio format available \u2014 microphone permission may be denied.";
  for (const Case& c : {
           // A rate that is zero, negative or NaN, or zero channels, all give the same no-input
           // message.
           Case{"no channels", {48000, 0}, 16000, false, noInput},
           Case{"zero rate", {0, 2}, 16000, false, noInput},
           Case{"negative rate", {-1, 1}, 16000, false, noInput},
           Case{"NaN rate", {std::nan(""), 1}, 16000, false, noInput},
           Case{"bad target rate", {48000, 2}, 0, false, "Could not build target PCM16 format."},
           Case{"no converter",
                {44100, 2},
                16000,
                true,
                "Could not build AVAudioConverter from 2 ch, 44100 Hz, Float32, interleaved to "
                "1 ch, 16000 Hz, Int16, interleaved."},
       }) {
    // Every failed start leaves no tap, a stopped input and nothing to return from stop.
    SCOPED_TRACE(c.name);
    FakeAudioInput in;
    FakeResamplerFactory rs;
    rs.failMake(c.refuseResampler);
    in.setFormat(c.format);
    Recorder r(in, rs, c.targetRate);
    Status st = r.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(r.isRunning());
    EXPECT_FALSE(in.hasTap());
    EXPECT_FALSE(in.running());
    EXPECT_FALSE(r.stop().has_value());
  }
  FakeAudioInput in;
  FakeResamplerFactory rs;
  in.setFormat({0, 0});
  Recorder r(in, rs, 16000);
  // The no-input failure can also be recognised by its error code, not only by its text.
  EXPECT_TRUE(r.start().error().is(kRecorderNoInputFormat));
}

TEST_F(RecorderTest, EngineStartFailurePassesThroughAndNextStartWorks) {
  input.failNextStart(Error("pa_stream_connect_record: Access denied"));
  Status st = recorder.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "pa_stream_connect_record: Access denied");
  EXPECT_FALSE(recorder.isRunning());
  // After the input refuses to start the tap stays; the next start's removeTap clears it before
  // installing again, hence two installs.
  EXPECT_TRUE(input.hasTap());  // stays until the next start replaces it
  EXPECT_FALSE(recorder.stop().has_value());

  ASSERT_TRUE(recorder.start().ok());
  EXPECT_EQ(input.tapsInstalled(), 2);
  input.deliver(constant(4800, {0.1f, 0.1f}));
  EXPECT_TRUE(recorder.stop().has_value());
}

TEST_F(RecorderTest, FailedConversionDropsOnlyThatBuffer) {
  input.setFormat({16000, 1});
  ASSERT_TRUE(recorder.start().ok());
  input.deliver(constant(10, {0.5f}));
  resamplers.failProcess(true);
  // Only the 20-frame buffer is lost while processing fails: 10 + 30 = 40 samples remain.
  input.deliver(constant(20, {0.5f}));
  resamplers.failProcess(false);
  input.deliver(constant(30, {0.5f}));
  EXPECT_EQ(samplesOf(*recorder.stop()).size(), 40u);
}

TEST_F(RecorderTest, BuffersInAnotherFormatOrWithAnInflatedFrameCountAreBounded) {
  input.setFormat({16000, 2});
  ASSERT_TRUE(recorder.start().ok());
  std::vector<float> data = constant(10, {0.5f, 0.5f});
  // Claims 1000 frames but carries 10.
  AudioBuffer liar{{16000, 2}, 1000, data};
  input.deliver(liar);
  // A buffer in a format the resampler was not built for.
  AudioBuffer other{{44100, 2}, 10, data};
  input.deliver(other);
  AudioBuffer mono{{16000, 1}, 20, data};
  input.deliver(mono);
  auto made = resamplers.made();
  ASSERT_EQ(made.size(), 1u);
  // Only 10 frames reach the resampler in all: the buffers whose format differs from the one the
  // resampler was built for add none, and the liar counts for no more than the 10 frames its data
  // holds.
  EXPECT_EQ(made[0].framesIn, 10u);
  EXPECT_EQ(samplesOf(*recorder.stop()).size(), 10u);
}

TEST_F(RecorderTest, ABufferArrivingAfterStopIsDropped) {
  input.setFormat({16000, 1});
  ASSERT_TRUE(recorder.start().ok());
  // The handler is copied before stop, as a capture thread might already hold it.
  auto inflight = input.tapHandler();
  ASSERT_TRUE(inflight);
  input.deliver(constant(5, {0.5f}));
  ASSERT_EQ(samplesOf(*recorder.stop()).size(), 5u);
  std::vector<float> late = constant(100, {0.5f});
  inflight(AudioBuffer{{16000, 1}, 100, late});
  // The late 100-frame buffer is not converted: the count stays at the 5 frames from before stop.
  EXPECT_EQ(resamplers.made()[0].framesIn, 5u);
  // Nothing was appended: the next recording holds only what it captures.
  ASSERT_TRUE(recorder.start().ok());
  input.deliver(constant(7, {0.5f}));
  EXPECT_EQ(samplesOf(*recorder.stop()).size(), 7u);
}

TEST(RecorderLifetime, TapOutlivingTheRecorderDoesNothing) {
  FakeAudioInput input;
  FakeResamplerFactory resamplers;
  AudioInput::TapHandler tap;
  {
    Recorder recorder(input, resamplers, 16000);
    input.setFormat({16000, 1});
    ASSERT_TRUE(recorder.start().ok());
    // The handler is kept past the recorder's lifetime; calling it afterwards must neither convert
    // anything nor touch the destroyed recorder.
    tap = input.tapHandler();
  }
  // Dropping a running recorder stops the input.
  EXPECT_FALSE(input.running());
  EXPECT_FALSE(input.hasTap());
  std::vector<float> data = constant(10, {0.5f});
  tap(AudioBuffer{{16000, 1}, 10, data});
  EXPECT_EQ(resamplers.made()[0].framesIn, 0u);
}

TEST(RecorderThreads, CaptureThreadBuffersArriveInOrderAndNothingAfterStop) {
  FakeAudioInput input;
  FakeResamplerFactory resamplers;
  Recorder recorder(input, resamplers, 16000);
  input.setFormat({16000, 1});
  ASSERT_TRUE(recorder.start().ok());

  // Buffer i carries the value i/1000 in every sample.
  std::atomic<int> delivered{0};
  std::atomic<bool> quit{false};
  std::thread capture([&] {
    for (int i = 1; i < 1000 && !quit; ++i) {
      // The loop ends on quit or once deliver returns false.
      if (!input.deliver(constant(16, {static_cast<float>(i) / 1000.f}))) break;
      delivered = i;
    }
  });
  while (delivered < 50) std::this_thread::yield();
  auto wav = recorder.stop();
  const int atStop = delivered;
  quit = true;
  capture.join();

  ASSERT_TRUE(wav.has_value());
  auto samples = samplesOf(*wav);
  ASSERT_EQ(samples.size() % 16, 0u);
  const int buffers = static_cast<int>(samples.size() / 16);
  // Every buffer handed over before stop returned is there (one more may have
  // been in flight), in capture order.
  EXPECT_GE(buffers, atStop);
  EXPECT_LE(buffers, atStop + 1);
  for (int b = 0; b < buffers; ++b) {
    // Buffer b holds (b + 1) / 1000 scaled by 32767, for example 33 for b = 0; the tolerance of 1
    // allows for rounding.
    const auto expected = static_cast<std::int16_t>(std::lround((b + 1) / 1000.0 * 32767.0));
    for (int k = 0; k < 16; ++k) ASSERT_NEAR(samples[b * 16 + k], expected, 1) << "buffer " << b;
  }
}

}  // namespace
}  // namespace hb::app
