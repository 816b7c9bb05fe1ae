#include "app/core/dictation/energy_speech_detector.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace hb::app {
namespace {

// Level of a digitally silent frame: far below anything a microphone gives.
constexpr double kSilentDb = -200.0;

// Mean-square level of one frame in dB relative to a full-scale square wave.
double frameLevelDb(std::span<const std::int16_t> frame) {
  std::int64_t sum = 0;
  for (std::int16_t s : frame) sum += static_cast<std::int64_t>(s) * s;
  if (sum == 0) return kSilentDb;
  const double meanSquare = static_cast<double>(sum) / static_cast<double>(frame.size());
  return 10.0 * std::log10(meanSquare / (32768.0 * 32768.0));
}

// The spread between the loud and the quiet tenth of `levels`, in dB.
double levelSpreadDb(std::span<const double> levels) {
  std::vector<double> sorted(levels.begin(), levels.end());
  const std::size_t last = sorted.size() - 1;
  const auto at = [&](std::size_t k) {
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return sorted[k];
  };
  const double high = at(last - last / 10);
  const double low = at(last / 10);
  return high - low;
}

}  // namespace

SpeechVerdict EnergySpeechDetector::detect(std::span<const std::int16_t> samples) {
  const std::size_t frameSamples = std::max<std::size_t>(options_.frameSamples, 1);
  const std::size_t frames = samples.size() / frameSamples;
  if (frames == 0) return {};

  std::vector<double> levels(frames);
  for (std::size_t i = 0; i < frames; ++i) levels[i] = frameLevelDb(samples.subspan(i * frameSamples, frameSamples));

  // The floor is read from the quiet share of the whole recording, which is
  // where the room's own noise shows when someone pauses between words.
  std::vector<double> sorted = levels;
  const double share = std::clamp(options_.floorPercentile, 0.0, 1.0);
  const auto nth = static_cast<std::size_t>(share * static_cast<double>(frames - 1));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(nth), sorted.end());
  const double threshold = std::max(sorted[nth] + options_.marginDb, options_.minLevelDb);

  SpeechVerdict verdict;
  std::size_t voiced = 0;
  std::size_t first = 0;
  std::size_t last = 0;  // one past the last counted frame
  std::size_t i = 0;
  while (i < frames) {
    if (levels[i] <= threshold) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < frames && levels[end] > threshold) ++end;
    const std::size_t length = end - i;
    const bool steady = length >= options_.longStretchFrames &&
                        levelSpreadDb(std::span<const double>(levels).subspan(i, length)) < options_.minSpreadDb;
    if (length >= options_.minStretchFrames && !steady) {
      if (voiced == 0) first = i;
      last = end;
      voiced += length;
    }
    i = end;
  }
  if (voiced == 0 || voiced < options_.minVoicedFrames) return verdict;
  const double edge = threshold - options_.edgeDb;
  while (first > 0 && levels[first - 1] > edge) --first;
  while (last < frames && levels[last] > edge) ++last;
  verdict.speech = true;
  verdict.voicedBegin = first * frameSamples;
  verdict.voicedEnd = last * frameSamples;
  return verdict;
}

}  // namespace hb::app
