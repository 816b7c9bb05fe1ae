// Trimming the silence around speech before a recording is encoded.
//
// Long silence before the first word and after the last one costs upload time
// and invites a transcription model to invent text, so it is cut. A margin is
// kept on each side because a detector finds the loud part of a word and the
// soft start of a consonant or the fading end of a vowel lies just outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/ports/speech_detector.h"

namespace hb::app {

// 300 ms at 16 kHz.
inline constexpr std::size_t kTrimMarginSamples = 4800;

// The part of `samples` from `margin` samples before the verdict's voiced
// range to `margin` samples after it, clamped to the recording. Without
// speech nothing is worth keeping and the result is empty. A range that does
// not fit the recording (a verdict about another one) is clamped, never
// trusted.
std::span<const std::int16_t> trimSilence(std::span<const std::int16_t> samples, const SpeechVerdict& verdict,
                                          std::size_t margin = kTrimMarginSamples);

}  // namespace hb::app
