/*
 * Implements the recorder. start() builds a resampler from the input's format to the target rate,
 * installs a tap that converts each buffer into the shared State under its lock, and then starts
 * the input. stopSamples() removes the tap, stops the input, drops the held-back front and hands
 * the samples over. State lives behind a shared_ptr so the tap can hold it weakly. The recording
 * counter and the cut offset let a hold begun by start(true) be ended later by releaseHold().
 */
#include "app/core/dictation/recorder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/core/dictation/wav.h"
#include "base/strings.h"

namespace hb::app {

struct Recorder::State {
  std::mutex queue;  // "net.hushbeacon.recorder"
  // Everything below is guarded by `queue`.
  std::unique_ptr<Resampler> converter;
  std::optional<AudioFormat> inputFormat;  // what `converter` was built for
  std::optional<double> targetFormat;      // the target rate once built
  std::vector<std::int16_t> samples;
  std::vector<std::int16_t> scratch;
  bool isRunning = false;
  std::uint64_t recording = 0;  // counts starts
  bool holding = false;         // leaving out what arrives
  std::size_t cut = 0;          // samples at the front left out of the recording
  const Clock* clock = nullptr;
  std::optional<SteadyTime> firstBuffer;  // when this recording's first buffer arrived

  void handle(const AudioBuffer& buffer);
};

void Recorder::State::handle(const AudioBuffer& buffer) {
  std::lock_guard lock(queue);
  // Any of the three missing means no recording is set up: start() has not finished, or
  // stopSamples() has reset the converter.
  if (!converter || !targetFormat || !inputFormat) return;  // stopped
  const AudioFormat& f = buffer.format;
  // The resampler was built for one format; a buffer in another cannot be
  // converted by it and is dropped like any failed conversion.
  if (f.channels != inputFormat->channels || f.sampleRate != inputFormat->sampleRate) return;
  // Noted before the empty-buffer check, so a buffer with no frames still counts as the first.
  if (clock != nullptr && !firstBuffer) firstBuffer = clock->now();
  // Never trust the frame count beyond the samples actually handed over.
  const std::size_t frames = std::min<std::size_t>(buffer.frames, buffer.samples.size() / f.channels);
  if (frames == 0) return;
  // Output size by rate ratio plus headroom. At 48000 Hz in and 16000 Hz out, 4096 frames give
  // 1365.3 + 1024, so 2389 slots.
  const double capacity = *targetFormat / f.sampleRate * static_cast<double>(frames) + 1024;
  scratch.resize(static_cast<std::uint32_t>(capacity));
  auto written = converter->process(buffer.samples.first(frames * f.channels), scratch);
  if (!written.ok()) return;
  // Caps the recording at the WAV size limit; once it is full, later buffers add nothing although
  // capture goes on.
  const std::size_t room = WAV::maxSamples(targetChannels) - samples.size();
  const std::size_t n = std::min({*written, scratch.size(), room});
  samples.insert(samples.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
  // While holding, the cut follows the end, so everything captured so far is left out.
  if (holding) cut = samples.size();
}

Recorder::Recorder(AudioInput& input, ResamplerFactory& resamplers, double sampleRate, const Clock* clock)
    : input_(input), resamplers_(resamplers), targetSampleRate_(sampleRate), state_(std::make_shared<State>()) {
  state_->clock = clock;
}

std::optional<SteadyTime> Recorder::firstBufferTime() const {
  std::lock_guard lock(state_->queue);
  return state_->firstBuffer;
}

// Takes control_ so it never overlaps start() or stop(). The input is stopped outside the queue
// lock, as in stopSamples().
Recorder::~Recorder() {
  std::lock_guard control(control_);
  bool running;
  {
    std::lock_guard lock(state_->queue);
    running = state_->isRunning;
  }
  if (running) {
    input_.removeTap();
    input_.stop();
  }
}

std::string Recorder::describeInput(const AudioFormat& f) {
  return strformat("%u ch, %g Hz, Float32, interleaved", f.channels, f.sampleRate);
}

std::string Recorder::describeTarget(double sampleRate) {
  return strformat("1 ch, %g Hz, Int16, interleaved", sampleRate);
}

bool Recorder::isRunning() const {
  std::lock_guard lock(state_->queue);
  return state_->isRunning;
}

Status Recorder::start(bool holdBack) {
  std::lock_guard control(control_);
  State& s = *state_;
  {
    std::lock_guard lock(s.queue);
    if (s.isRunning) return Ok();
    s.samples.clear();  // keeps its storage
    // The counter rises before any check below, so even a failed start moves the number on and a
    // releaseHold() meant for the previous recording is ignored.
    ++s.recording;
    s.holding = holdBack;
    s.cut = 0;
    s.firstBuffer.reset();
  }
  const AudioFormat in = input_.inputFormat();
  // The negated comparisons also reject NaN rates.
  if (in.channels == 0 || !(in.sampleRate > 0)) return Error(kRecorderNoInputFormat);
  if (!(targetSampleRate_ > 0) || !std::isfinite(targetSampleRate_) || !std::isfinite(in.sampleRate)) {
    return Error(kRecorderNoTargetFormat);
  }
  {
    std::lock_guard lock(s.queue);
    s.targetFormat = targetSampleRate_;
  }
  auto converter = resamplers_.make(in, targetSampleRate_);
  if (!converter.ok() || !*converter) {
    return Error("Could not build AVAudioConverter from " + describeInput(in) + " to " +
                 describeTarget(targetSampleRate_) + ".");
  }
  {
    std::lock_guard lock(s.queue);
    s.converter = std::move(*converter);
    s.inputFormat = in;
  }
  // Drops any earlier tap before this recording's tap is installed.
  input_.removeTap();
  std::weak_ptr<State> weak = state_;
  input_.installTap(kTapBufferFrames, [weak](const AudioBuffer& buffer) {
    if (auto state = weak.lock()) state->handle(buffer);
  });
  // isRunning is set only after the input has started, so after a failure stop() returns nothing
  // and the destructor leaves the input alone.
  if (Status started = input_.start(); !started.ok()) return started;
  std::lock_guard lock(s.queue);
  s.isRunning = true;
  return Ok();
}

void Recorder::releaseHold(std::uint64_t recording, std::size_t tailSamples) {
  std::lock_guard lock(state_->queue);
  State& s = *state_;
  if (recording != s.recording || !s.holding) return;
  s.holding = false;
  s.cut = s.samples.size() + tailSamples;
}

std::uint64_t Recorder::recordingNumber() const {
  std::lock_guard lock(state_->queue);
  return state_->recording;
}

std::optional<std::vector<std::uint8_t>> Recorder::stop() {
  auto samples = stopSamples();
  if (!samples) return std::nullopt;
  // The rate is written as a whole number, so 16000.0 becomes 16000.
  return WAV::encode(*samples, static_cast<std::uint32_t>(targetSampleRate_), targetChannels);
}

std::optional<std::vector<std::int16_t>> Recorder::stopSamples() {
  std::lock_guard control(control_);
  State& s = *state_;
  {
    std::lock_guard lock(s.queue);
    if (!s.isRunning) return std::nullopt;
  }
  // Called before the queue lock is taken, so a capture thread waiting on that lock cannot block
  // the input's shutdown.
  input_.removeTap();
  input_.stop();
  std::lock_guard lock(s.queue);
  // Without a converter, buffers still in flight are dropped by handle().
  s.converter.reset();
  s.isRunning = false;
  s.holding = false;
  // The cut can lie past the end when stop comes before the tail after a release has arrived; then
  // every sample goes and the result is absent.
  const std::size_t cut = std::min(s.cut, s.samples.size());
  s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(cut));
  if (s.samples.empty()) return std::nullopt;
  // Hands the buffer out and leaves an empty one behind.
  return std::exchange(s.samples, std::vector<std::int16_t>());
}

}  // namespace hb::app
