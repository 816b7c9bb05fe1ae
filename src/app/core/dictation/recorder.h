// Recorder: captures the microphone and hands back the recording as WAV bytes.
//
// Every captured buffer is converted as it arrives to signed 16-bit mono at
// the target rate (16000 Hz in the app) by one streaming resampler per
// recording, so stop() only has to put the header in front of the samples.
//
// Threading. start() and stop() are called from one thread (the main loop).
// The audio input's capture thread calls the tap handler for each buffer. The
// recording state (resampler, target format, samples, running flag) is
// guarded by one lock, the recorder's serial queue "net.hushbeacon.recorder":
// each buffer is converted and appended while the capture thread holds it, so
// buffers are appended in capture order, a stop() that takes the lock after a
// buffer was handed over still sees that buffer's samples, and a buffer that
// takes it after stop() finds no resampler and is dropped. Calls into the
// audio input are made outside that lock, so a capture thread waiting for it
// can never deadlock with an adapter waiting for its callback to return.
//
// The tap handler holds the recorder only weakly: buffers that arrive after
// the recorder is gone are ignored. The audio input and the resampler factory
// must outlive the recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/audio_input.h"
#include "app/ports/resampler.h"
#include "base/clock.h"
#include "base/error.h"

namespace hb::app {

// start() failures (the description texts the user sees).
inline constexpr ErrorCode kRecorderNoInputFormat{
    "No input audio format available \u2014 microphone permission may be denied."};
inline constexpr ErrorCode kRecorderNoTargetFormat{"Could not build target PCM16 format."};

class Recorder {
 public:
  static constexpr std::uint32_t kTapBufferFrames = 4096;
  static constexpr std::uint32_t targetChannels = 1;

  // With a clock, the arrival of each recording's first buffer is noted
  // (firstBufferTime).
  Recorder(AudioInput& input, ResamplerFactory& resamplers, double sampleRate, const Clock* clock = nullptr);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Begins capturing. Returns at once without change when already running.
  // Fails with kRecorderNoInputFormat, kRecorderNoTargetFormat, a "Could not
  // build AVAudioConverter from ..." error, or the audio input's own error.
  // With `holdBack`, what is captured is left out of the recording until
  // releaseHold() (a sound played through the speakers meanwhile that the
  // microphone would hear); capture itself starts at once all the same.
  Status start(bool holdBack = false);
  // Ends the hold of this recording (`recording` as recordingNumber() gave
  // it when the hold began; a release meant for an earlier recording does
  // nothing). The next `tailSamples` samples are left out too: audio still on
  // its way from the microphone when the sound ended.
  void releaseHold(std::uint64_t recording, std::size_t tailSamples);
  // Counts the recordings started.
  std::uint64_t recordingNumber() const;
  // Ends capturing and returns the WAV file; absent when not running or when
  // nothing was captured. Samples still inside the resampler are discarded.
  std::optional<std::vector<std::uint8_t>> stop();
  // The same end of capture, handing back the samples themselves (16-bit
  // mono at the target rate) for a caller that looks at them before encoding.
  std::optional<std::vector<std::int16_t>> stopSamples();

  // When the current (or last) recording's first buffer arrived; absent
  // before one did, or without a clock.
  std::optional<SteadyTime> firstBufferTime() const;

  double targetSampleRate() const { return targetSampleRate_; }
  bool isRunning() const;

  // "2 ch, 48000 Hz, Float32, interleaved": how formats appear in errors.
  static std::string describeInput(const AudioFormat& f);
  static std::string describeTarget(double sampleRate);

 private:
  struct State;

  AudioInput& input_;
  ResamplerFactory& resamplers_;
  const double targetSampleRate_;
  std::mutex control_;  // serialises start() and stop() with each other
  std::shared_ptr<State> state_;
};

}  // namespace hb::app
