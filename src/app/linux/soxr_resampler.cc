/*
 * Turns interleaved float audio of any channel count and rate into mono signed 16-bit samples at
 * another rate with libsoxr. make() checks the format and creates a one-channel soxr stream, float
 * in and int16 out, without dither. It wraps the stream in SoxrResampler, which owns the handle
 * and deletes it on destruction. Each process() call averages the channels into a reused buffer,
 * then drives soxr until the input is used up or the output is full. It returns how many samples
 * it wrote.
 */
#include "app/linux/soxr_resampler.h"

#include <soxr.h>

#include <cmath>
#include <vector>

#include "base/strings.h"

namespace hb::app {
namespace {

class SoxrResampler final : public Resampler {
 public:
  SoxrResampler(soxr_t soxr, std::uint32_t channels) : soxr_(soxr), channels_(channels) {}
  ~SoxrResampler() override { soxr_delete(soxr_); }
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  Result<std::size_t> process(std::span<const float> interleaved, std::span<std::int16_t> out) override {
    // A partial trailing frame is dropped: 7 floats at 2 channels give 3 frames.
    const std::size_t frames = interleaved.size() / channels_;
    const float* in = interleaved.data();
    if (channels_ > 1) {
      mono_.resize(frames);
      // Averaging, not summing, keeps the mix in range: a stereo frame of 0.5 and -0.1 becomes
      // 0.2.
      const float scale = 1.0f / static_cast<float>(channels_);
      for (std::size_t i = 0; i < frames; ++i) {
        const float* f = in + i * channels_;
        float sum = 0;
        for (std::uint32_t c = 0; c < channels_; ++c) sum += f[c];
        mono_[i] = sum * scale;
      }
      in = mono_.data();
    }
    std::size_t consumed = 0;
    std::size_t written = 0;
    // soxr may stop early when the output is full; feed it until the input is
    // used up or no room is left.
    while (consumed < frames && written < out.size()) {
      std::size_t idone = 0;
      std::size_t odone = 0;
      // Counts are in frames; because the stream has one channel, a frame is one output sample.
      soxr_error_t err = soxr_process(soxr_, in + consumed, frames - consumed, &idone, out.data() + written,
                                      out.size() - written, &odone);
      if (err) return Error(strformat("soxr: %s", err));
      consumed += idone;
      written += odone;
      // No progress in either direction would otherwise loop forever.
      if (idone == 0 && odone == 0) break;
    }
    // This may be fewer than out.size() when soxr still holds samples in its filter.
    return written;
  }

 private:
  soxr_t soxr_;
  std::uint32_t channels_;
  std::vector<float> mono_;
};

}  // namespace

Result<std::unique_ptr<Resampler>> SoxrResamplerFactory::make(AudioFormat input, double outputRate) {
  // The `!(x > 0)` form also rejects NaN, and isfinite rejects infinity, so soxr only ever sees
  // usable rates.
  if (input.channels == 0 || !(input.sampleRate > 0) || !std::isfinite(input.sampleRate) || !(outputRate > 0) ||
      !std::isfinite(outputRate)) {
    return Error(
        strformat("soxr: unusable conversion %g Hz x%u -> %g Hz", input.sampleRate, input.channels, outputRate));
  }
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread: the recorder's
  soxr_error_t err = nullptr;
  // One channel, because process() mixes every input down to mono before feeding soxr.
  soxr_t s = soxr_create(input.sampleRate, outputRate, 1, &err, &io, &quality, &runtime);
  if (err || !s) {
    // The handle is deleted even when it came back together with an error, so it is not leaked.
    if (s) soxr_delete(s);
    return Error(strformat("soxr_create: %s", err ? err : "failed"));
  }
  std::unique_ptr<Resampler> r = std::make_unique<SoxrResampler>(s, input.channels);
  return r;
}

}  // namespace hb::app
