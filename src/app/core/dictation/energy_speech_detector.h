// EnergySpeechDetector: a SpeechDetector that needs no model and no library.
//
// It cuts the recording into 10 ms frames and measures each frame's level.
// The noise floor is a low percentile of those levels, so it adapts to the
// room and the microphone: a frame is loud when it stands well above the
// floor and above an absolute minimum. Speech shows up as loud stretches that
// last like syllables do; a stretch that is too short (a key click, a tap on
// the desk) does not count, and steady noise never rises far enough above its
// own floor. Noise that starts partway through (a fan spinning up) does rise
// above the quiet before it, but stays loud at an even level for long, while
// speech that goes on without a pause still rises and falls from syllable to
// syllable; so a long stretch counts only when its level varies like that.
// A recording holds speech when its counted stretches add up to at least a
// short word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/ports/speech_detector.h"

namespace hb::app {

class EnergySpeechDetector final : public SpeechDetector {
 public:
  struct Options {
    // Frame length in samples (10 ms at 16 kHz).
    std::size_t frameSamples = 160;
    // Which share of the frames, quietest first, sets the noise floor.
    double floorPercentile = 0.10;
    // How far above the floor a frame must be to be loud, in dB.
    double marginDb = 12.0;
    // Frames quieter than this are never loud, whatever the floor (dBFS).
    double minLevelDb = -55.0;
    // A loud stretch counts as voiced from this many frames on.
    std::size_t minStretchFrames = 6;
    // Speech needs this many frames in counted stretches altogether.
    std::size_t minVoicedFrames = 10;
    // A stretch of this many frames or more counts only when the spread of
    // its frame levels (the loudest tenth against the quietest tenth) is at
    // least minSpreadDb.
    std::size_t longStretchFrames = 100;
    double minSpreadDb = 8.0;
    // The voiced range reaches out from the first and the last counted
    // stretch over the frames next to them that are at most this much below
    // the loud level: the soft start and fading end of a word (dB).
    double edgeDb = 6.0;
  };

  EnergySpeechDetector() = default;
  explicit EnergySpeechDetector(const Options& options) : options_(options) {}

  SpeechVerdict detect(std::span<const std::int16_t> samples) override;

 private:
  Options options_;
};

}  // namespace hb::app
