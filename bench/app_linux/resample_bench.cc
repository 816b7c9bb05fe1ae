// Converting captured audio to what the servers receive: 10 s of 48 kHz
// stereo to 16 kHz mono 16-bit, in the 4096-frame buffers the recorder gets.
// The target is under 1 % of the recording's duration in CPU time (100 ms).
// The "cpu_pct" counter is the CPU time per recording in percent of its 10 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/core/dictation/recorder.h"
#include "app/linux/soxr_resampler.h"
#include "app/testing/fake_audio.h"

namespace hb::app {
namespace {

constexpr double kRate = 48000;
constexpr size_t kFrames = 10 * 48000;
constexpr size_t kBuffer = 4096;

std::vector<float> recording() {
  std::vector<float> out(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // Speech-like mix of tones with some noise from a fixed generator.
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1300 * t) +
                     0.05 * std::sin(2 * std::numbers::pi * 5100 * t);
    out[2 * i] = static_cast<float>(v);
    out[2 * i + 1] = static_cast<float>(0.8 * v);
  }
  return out;
}

void reportShare(benchmark::State& state) {
  // CPU time per iteration in percent of the 10 s of audio it converts: the
  // inverted rate of (audio seconds / 100) per CPU second.
  state.counters["cpu_pct"] = benchmark::Counter(10.0 / 100.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_s"] =
      benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SoxrResample10sStereo48kToMono16k(benchmark::State& state) {
  const std::vector<float> input = recording();
  SoxrResamplerFactory factory;
  std::vector<std::int16_t> out(kBuffer / 3 + 1024);
  for (auto _ : state) {
    auto r = factory.make({kRate, 2}, 16000);
    size_t total = 0;
    for (size_t pos = 0; pos < kFrames; pos += kBuffer) {
      const size_t frames = std::min(kBuffer, kFrames - pos);
      total += *(*r)->process(std::span(input).subspan(pos * 2, frames * 2), out);
    }
    benchmark::DoNotOptimize(total);
  }
  reportShare(state);
}
BENCHMARK(BM_SoxrResample10sStereo48kToMono16k)->Unit(benchmark::kMillisecond);

// The same through the recorder: tap handling, resampling, appending and the
// WAV file at stop.
void BM_Recorder10sStereo48kToWav(benchmark::State& state) {
  const std::vector<float> input = recording();
  testing::FakeAudioInput mic;
  mic.setFormat({kRate, 2});
  SoxrResamplerFactory factory;
  Recorder recorder(mic, factory, 16000);
  size_t bytes = 0;
  for (auto _ : state) {
    (void)recorder.start();
    for (size_t pos = 0; pos < kFrames; pos += kBuffer) {
      const size_t frames = std::min(kBuffer, kFrames - pos);
      AudioBuffer b{{kRate, 2}, static_cast<std::uint32_t>(frames), std::span(input).subspan(pos * 2, frames * 2)};
      mic.deliver(b);
    }
    auto wav = recorder.stop();
    bytes = wav ? wav->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["wav_bytes"] = static_cast<double>(bytes);
  reportShare(state);
}
BENCHMARK(BM_Recorder10sStereo48kToWav)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hb::app
