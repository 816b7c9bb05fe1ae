/*
 * Cuts a recording to the verdict's voiced range, clamped to the samples and widened by a margin
 * on each side.
 */
#include "app/core/dictation/silence_trim.h"

#include <algorithm>

namespace hb::app {

std::span<const std::int16_t> trimSilence(std::span<const std::int16_t> samples, const SpeechVerdict& verdict,
                                          std::size_t margin) {
  if (!verdict.speech) return {};
  const std::size_t size = samples.size();
  const std::size_t voicedEnd = std::min(verdict.voicedEnd, size);
  const std::size_t voicedBegin = std::min(verdict.voicedBegin, voicedEnd);
  // With 32000 samples, voiced 10000..20000 and a margin of 4800, the result is 5200..24800. A
  // side nearer its edge than the margin keeps everything up to that edge.
  const std::size_t begin = voicedBegin > margin ? voicedBegin - margin : 0;
  const std::size_t end = size - voicedEnd > margin ? voicedEnd + margin : size;
  return samples.subspan(begin, end - begin);
}

}  // namespace hb::app
