// PulseMicrophoneCheck: whether the microphone works, found by recording from
// it for a moment.
//
// run() connects to the sound server, looks the source up (the named one or
// the default), opens a record stream on it and waits for the first audio,
// then closes everything. It answers granted only when audio arrived; the
// reason names what failed first ("pulse: connect: Connection refused",
// "pulse: source @DEFAULT_SOURCE@: No such entity", "... delivered no audio
// within 2000 ms") or, on success, the source and how soon audio came.
// Every wait is bounded: the connection and each request by the input's
// timeout, the first audio by `firstAudio`.
//
// Threading: blocks its caller, so never the main loop; one run() at a time
// per object. Ownership: holds nothing between runs.
#pragma once

#include <chrono>

#include "app/linux/pulse/pulse_audio_input.h"
#include "app/ports/permission_checks.h"

namespace hb::app {

class PulseMicrophoneCheck {
 public:
  struct Options {
    PulseAudioInput::Options input;
    std::chrono::milliseconds firstAudio{2000};
  };

  PulseMicrophoneCheck() = default;
  explicit PulseMicrophoneCheck(Options options) : options_(std::move(options)) {}

  CheckResult run() const;
  // Only connects and looks the source up: no stream, so no microphone
  // indicator. Granted when the source exists.
  CheckResult sourceThere() const;

 private:
  Options options_;
};

}  // namespace hb::app
