#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/core/dictation/energy_speech_detector.h"
#include "app/core/dictation/silence_trim.h"

namespace hb::app {

void PrintTo(const SpeechVerdict& v, std::ostream* os) {
  *os << (v.speech ? "speech " : "none ") << v.voicedBegin << "-" << v.voicedEnd;
}

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kMs = kRate / 1000;

// Recordings built piece by piece at test time: silence, tone bursts shaped
// like syllables, white noise and clicks, all at levels given in dBFS (RMS
// relative to a full-scale square wave).
class Signal {
 public:
  Signal& silence(std::size_t ms) {
    samples_.resize(samples_.size() + ms * kMs);
    return *this;
  }
  // A tone with a flat envelope, so its frames are loud from its first
  // sample to its last.
  Signal& tone(std::size_t ms, double dbfs, double hz = 180) {
    const double amplitude = 32768 * std::pow(10, dbfs / 20) * std::numbers::sqrt2;
    for (std::size_t i = 0; i < ms * kMs; ++i)
      samples_.push_back(clip(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate)));
    return *this;
  }
  // Syllables: `count` tone bursts of `ms` with `gapMs` of silence between.
  Signal& syllables(std::size_t count, std::size_t ms, std::size_t gapMs, double dbfs) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) silence(gapMs);
      tone(ms, dbfs, 150 + 20 * static_cast<double>(i));
    }
    return *this;
  }
  // Speech without a pause: 100 ms pieces alternating between a loud and a
  // soft level, as syllables rise and fall.
  Signal& unbroken(std::size_t ms, double loudDbfs, double softDbfs) {
    for (std::size_t t = 0; t < ms; t += 100) tone(100, (t / 100) % 2 == 0 ? loudDbfs : softDbfs);
    return *this;
  }
  // Key clicks: 8 ms of decaying noise every `everyMs`.
  Signal& clicks(std::size_t count, std::size_t everyMs, double peakDbfs) {
    const double peak = 32768 * std::pow(10, peakDbfs / 20);
    for (std::size_t c = 0; c < count; ++c) {
      for (std::size_t i = 0; i < 8 * kMs; ++i)
        samples_.push_back(clip(peak * uniform() * std::exp(-static_cast<double>(i) / (2.0 * kMs))));
      silence(everyMs - 8);
    }
    return *this;
  }
  // White noise added over everything so far (or from `fromMs` on).
  Signal& noise(double dbfs, std::size_t fromMs = 0) {
    const double amplitude = 32768 * std::pow(10, dbfs / 20) * std::sqrt(3.0);
    for (std::size_t i = fromMs * kMs; i < samples_.size(); ++i)
      samples_[i] = clip(samples_[i] + amplitude * uniform());
    return *this;
  }
  const std::vector<std::int16_t>& samples() const { return samples_; }

 private:
  static std::int16_t clip(double v) {
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  double uniform() { return static_cast<double>(rng_()) / 2147483648.0 - 1.0; }

  std::vector<std::int16_t> samples_;
  std::mt19937 rng_{1234};
};

TEST(EnergySpeechDetector, VerdictTable) {
  struct Case {
    std::string name;
    Signal signal;
    bool speech;
  } cases[] = {
      {"empty", Signal(), false},
      {"shorter than a frame", Signal().tone(5, -20), false},
      {"digital silence", Signal().silence(3000), false},
      {"microphone hiss", Signal().silence(3000).noise(-65), false},
      {"steady noise", Signal().silence(3000).noise(-35), false},
      {"a steady tone throughout", Signal().tone(3000, -20), false},
      {"noise starting partway", Signal().silence(3000).noise(-35, 1500), false},
      {"a long beep", Signal().silence(1000).tone(2000, -20).silence(1000), false},
      {"speech without a pause for 2 s", Signal().silence(1000).unbroken(2000, -20, -32).silence(1000), true},
      {"syllables", Signal().silence(1000).syllables(5, 150, 80, -20).silence(1000), true},
      {"quiet syllables (-45 dBFS)", Signal().silence(1000).syllables(5, 150, 80, -45).silence(1000), true},
      {"syllables under the level minimum", Signal().silence(1000).syllables(5, 150, 80, -60).silence(1000), false},
      {"syllables in noise, 15 dB above it", Signal().silence(1000).syllables(5, 150, 80, -25).silence(1000).noise(-40),
       true},
      {"syllables over hiss", Signal().silence(1000).syllables(5, 150, 80, -30).silence(1000).noise(-65), true},
      {"a short word (120 ms)", Signal().silence(1000).tone(120, -25).silence(2000), true},
      {"a burst shorter than a stretch (50 ms)", Signal().silence(1000).tone(50, -25).silence(2000), false},
      {"one stretch too short for a word (80 ms)", Signal().silence(1000).tone(80, -25).silence(2000), false},
      {"two short stretches adding up to a word",
       Signal().silence(1000).tone(60, -25).silence(100).tone(60, -25).silence(1000), true},
      {"key clicks", Signal().silence(500).clicks(20, 150, -6).silence(500), false},
      {"key clicks over hiss", Signal().silence(500).clicks(20, 150, -6).silence(500).noise(-65), false},
      {"fast typing", Signal().silence(500).clicks(40, 60, -6).silence(500), false},
  };
  EnergySpeechDetector detector;
  for (const auto& c : cases) {
    const SpeechVerdict v = detector.detect(c.signal.samples());
    EXPECT_EQ(v.speech, c.speech) << c.name;
    if (!v.speech) {
      EXPECT_EQ(v, SpeechVerdict{}) << c.name;
    }
  }
}

TEST(EnergySpeechDetector, VoicedRangeRunsFromFirstToLastCountedStretch) {
  // Syllables from 1000 ms to 1000 + 3 * 150 + 2 * 80 = 1610 ms, then a click
  // that must not stretch the range, all on frame boundaries.
  Signal s;
  s.silence(1000).syllables(3, 150, 80, -20).silence(400).clicks(1, 100, -6).silence(1000);
  const SpeechVerdict v = EnergySpeechDetector().detect(s.samples());
  EXPECT_EQ(v, (SpeechVerdict{true, 1000 * kMs, 1610 * kMs}));

  // The soft start and end right next to the loud part belong to the words;
  // a soft sound after a pause does not.
  Signal soft;
  soft.silence(1000).tone(100, -60).syllables(3, 150, 80, -20).tone(100, -60).silence(500).tone(100, -60).silence(1000);
  EXPECT_EQ(EnergySpeechDetector().detect(soft.samples()), (SpeechVerdict{true, 1000 * kMs, 1810 * kMs}));

  // A recording that is speech from its first sample to its last.
  Signal whole;
  whole.syllables(4, 200, 100, -20);
  EXPECT_EQ(EnergySpeechDetector().detect(whole.samples()), (SpeechVerdict{true, 0, whole.samples().size()}));
}

TEST(EnergySpeechDetector, OptionsMoveTheBoundaries) {
  Signal s;
  s.silence(1000).tone(80, -25).silence(1000);
  EnergySpeechDetector::Options shortWords;
  shortWords.minVoicedFrames = 8;
  EXPECT_TRUE(EnergySpeechDetector(shortWords).detect(s.samples()).speech);
  EnergySpeechDetector::Options quietRoom;
  quietRoom.minLevelDb = -70;
  Signal faint;
  faint.silence(1000).syllables(5, 150, 80, -60).silence(1000);
  EXPECT_TRUE(EnergySpeechDetector(quietRoom).detect(faint.samples()).speech);
}

struct Range {
  std::size_t offset, size;
  bool operator==(const Range&) const = default;
};

void PrintTo(const Range& r, std::ostream* os) { *os << "{" << r.offset << ", " << r.size << "}"; }

Range rangeIn(std::span<const std::int16_t> all, std::span<const std::int16_t> part) {
  if (part.empty()) return {0, 0};
  return {static_cast<std::size_t>(part.data() - all.data()), part.size()};
}

TEST(SilenceTrim, Table) {
  const std::vector<std::int16_t> rec(5 * kRate);  // 80000 samples
  struct Case {
    std::string name;
    SpeechVerdict verdict;
    std::size_t margin;
    Range want;
  } cases[] = {
      {"no speech keeps nothing", {false, 0, 0}, kTrimMarginSamples, {0, 0}},
      {"margin on both sides", {true, 16000, 32000}, kTrimMarginSamples, {11200, 25600}},
      {"no margin", {true, 16000, 32000}, 0, {16000, 16000}},
      {"speech near the start keeps the start", {true, 1600, 32000}, kTrimMarginSamples, {0, 36800}},
      {"speech exactly a margin in", {true, 4800, 75200}, kTrimMarginSamples, {0, 80000}},
      {"speech near the end keeps the end", {true, 16000, 78000}, kTrimMarginSamples, {11200, 68800}},
      {"the whole recording", {true, 0, 80000}, kTrimMarginSamples, {0, 80000}},
      {"range past the end is clamped", {true, 90000, 99000}, kTrimMarginSamples, {75200, 4800}},
      {"reversed range is clamped", {true, 32000, 16000}, 0, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(rangeIn(rec, trimSilence(rec, c.verdict, c.margin)), c.want) << c.name;
  EXPECT_TRUE(trimSilence({}, {true, 0, 100}).empty());
}

TEST(SilenceTrim, KeepsEveryLoudSampleOfADetectedRecording) {
  Signal s;
  s.silence(3000).syllables(4, 150, 80, -25).silence(4000).noise(-65);
  const auto& all = s.samples();
  const SpeechVerdict v = EnergySpeechDetector().detect(all);
  ASSERT_TRUE(v.speech);
  const auto kept = trimSilence(all, v);
  const std::size_t begin = rangeIn(all, kept).offset;
  // 3 s of leading silence shrink to the margin; the 4 s after to the margin.
  EXPECT_EQ(begin, 3000 * kMs - kTrimMarginSamples);
  EXPECT_EQ(kept.size(), (4 * 150 + 3 * 80) * kMs + 2 * kTrimMarginSamples);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (std::abs(all[i]) > 1000) {
      ASSERT_TRUE(i >= begin && i < begin + kept.size()) << i;
    }
}

}  // namespace
}  // namespace hb::app
