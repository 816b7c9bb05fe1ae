/*
 * Provides test doubles for audio capture and resampling. FakeAudioInput keeps its recorded calls
 * and settings under mu_ and runs the tap handler under tapMu_, so a test thread calling deliver()
 * and code that installs or removes the tap see each other's changes in order.
 * FakeResamplerFactory shares one Shared block with every resampler it makes, and each resampler
 * updates its own record there by index.
 */
#include "app/testing/fake_audio.h"

#include <algorithm>
#include <cmath>

namespace hb::app::testing {

void FakeAudioInput::setSource(const std::string& name) {
  std::lock_guard lock(mu_);
  calls_.push_back("setSource:" + name);
  source_ = name;
}

std::string FakeAudioInput::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

AudioFormat FakeAudioInput::inputFormat() {
  std::lock_guard lock(mu_);
  calls_.push_back("inputFormat");
  return format_;
}

void FakeAudioInput::installTap(std::uint32_t bufferFrames, TapHandler handler) {
  // installTap() and removeTap() take tapMu_ before mu_. deliver() holds only tapMu_, so
  // installing or removing a tap waits for a handler that is still running.
  std::lock_guard tap(tapMu_);
  std::lock_guard lock(mu_);
  calls_.push_back("installTap");
  tap_ = std::move(handler);
  ++tapsInstalled_;
  bufferFrames_ = bufferFrames;
}

void FakeAudioInput::removeTap() {
  std::lock_guard tap(tapMu_);
  std::lock_guard lock(mu_);
  calls_.push_back("removeTap");
  tap_ = nullptr;
}

Status FakeAudioInput::start() {
  std::lock_guard lock(mu_);
  calls_.push_back("start");
  // The error is used once, so the next start() succeeds; after a failure running_ stays false.
  if (startError_) {
    Error e = *startError_;
    startError_.reset();
    return e;
  }
  running_ = true;
  return Ok();
}

void FakeAudioInput::stop() {
  std::lock_guard lock(mu_);
  calls_.push_back("stop");
  running_ = false;
}

void FakeAudioInput::setFormat(AudioFormat f) {
  std::lock_guard lock(mu_);
  format_ = f;
}

void FakeAudioInput::failNextStart(Error e) {
  std::lock_guard lock(mu_);
  startError_ = std::move(e);
}

bool FakeAudioInput::deliver(const std::vector<float>& interleaved) {
  AudioFormat f;
  {
    std::lock_guard lock(mu_);
    // The format is copied under mu_, and that lock is released before deliver(b) takes tapMu_.
    f = format_;
  }
  AudioBuffer b;
  b.format = f;
  // 960 floats in stereo give 480 frames; a channel count of zero gives zero frames instead of
  // dividing by zero.
  b.frames = f.channels ? static_cast<std::uint32_t>(interleaved.size() / f.channels) : 0;
  b.samples = interleaved;
  return deliver(b);
}

bool FakeAudioInput::deliver(const AudioBuffer& buffer) {
  std::lock_guard tap(tapMu_);
  if (!tap_) return false;
  tap_(buffer);
  return true;
}

AudioInput::TapHandler FakeAudioInput::tapHandler() const {
  std::lock_guard lock(mu_);
  return tap_;
}

std::vector<std::string> FakeAudioInput::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeAudioInput::tapsInstalled() const {
  std::lock_guard lock(mu_);
  return tapsInstalled_;
}

bool FakeAudioInput::hasTap() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(tap_);
}

bool FakeAudioInput::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::uint32_t FakeAudioInput::lastBufferFrames() const {
  std::lock_guard lock(mu_);
  return bufferFrames_;
}

namespace {

template <class Shared>
class FakeResampler final : public Resampler {
 public:
  // step_ is the number of input frames per output sample, so 48000 Hz to 16000 Hz gives 3.
  FakeResampler(std::shared_ptr<Shared> shared, std::size_t index, AudioFormat in, double outRate)
      : shared_(std::move(shared)), index_(index), in_(in), step_(in.sampleRate / outRate) {}

  Result<std::size_t> process(std::span<const float> interleaved, std::span<std::int16_t> out) override {
    std::lock_guard lock(shared_->mu);
    FakeResamplerRecord& rec = shared_->records[index_];
    ++rec.calls;
    // A failed call is counted, but it feeds no frames and leaves the phase unchanged.
    if (shared_->failProcess) return Error("fake resampler: conversion failed");
    const std::size_t frames = interleaved.size() / in_.channels;
    std::size_t written = 0;
    for (std::size_t i = 0; i < frames; ++i, ++frameIndex_) {
      // Emit a sample whenever the input position reaches the next output
      // instant; the phase survives across calls.
      if (static_cast<double>(frameIndex_) + 1e-9 < nextOut_) continue;
      nextOut_ += step_;
      // A full `out` still uses up the output instant, so later samples stay on the same grid and
      // the extra ones are dropped without being counted.
      if (written == out.size()) continue;
      double sum = 0;
      for (std::uint32_t c = 0; c < in_.channels; ++c) sum += interleaved[i * in_.channels + c];
      // Stereo samples of 0.5 and 1.0 average to 0.75, which scales to 24575.25 and rounds to
      // 24575.
      double v = std::clamp(sum / in_.channels, -1.0, 1.0) * 32767.0;
      out[written++] = static_cast<std::int16_t>(std::lround(v));
    }
    rec.framesIn += frames;
    rec.samplesOut += written;
    return written;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t index_;
  AudioFormat in_;
  double step_;
  std::size_t frameIndex_ = 0;
  double nextOut_ = 0;
};

}  // namespace

Result<std::unique_ptr<Resampler>> FakeResamplerFactory::make(AudioFormat input, double outputRate) {
  std::lock_guard lock(shared_->mu);
  if (failMake_) return Error("fake resampler factory: refused");
  // The resampler keeps the index of its record rather than a pointer, because a later push_back
  // can move the records; it reaches the record only under the shared mutex.
  shared_->records.push_back({input, outputRate});
  std::unique_ptr<Resampler> r =
      std::make_unique<FakeResampler<Shared>>(shared_, shared_->records.size() - 1, input, outputRate);
  return r;
}

void FakeResamplerFactory::failMake(bool fail) {
  std::lock_guard lock(shared_->mu);
  failMake_ = fail;
}

void FakeResamplerFactory::failProcess(bool fail) {
  std::lock_guard lock(shared_->mu);
  shared_->failProcess = fail;
}

std::vector<FakeResamplerRecord> FakeResamplerFactory::made() const {
  std::lock_guard lock(shared_->mu);
  return shared_->records;
}

}  // namespace hb::app::testing
