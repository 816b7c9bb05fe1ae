// Runs the speech detectors over recordings given as files of raw 16 kHz mono
// signed 16-bit samples and prints one JSON line per recording and detector:
// the verdict, the voiced range and the median time per 10 s of audio.
//
// Usage: speech_clips [--repeat N] NAME=FILE...
// scripts/bench-speech.sh makes the clips and reads the lines.
//
// Built with the WebRTC audio processing library at hand, it also runs that
// library's voice detection (every likelihood setting) for comparison, with
// the same rule on how long a voiced stretch must last.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/dictation/energy_speech_detector.h"

#ifdef HB_WITH_WEBRTC_APM
#include <memory>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"
#endif

namespace {

using hb::app::SpeechVerdict;
using Detect = std::function<SpeechVerdict(std::span<const std::int16_t>)>;

std::vector<std::int16_t> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

#ifdef HB_WITH_WEBRTC_APM
// The library's per-frame decisions, turned into a verdict by the same
// stretch rule as the energy gate so that only the frame decisions differ.
SpeechVerdict webrtcDetect(std::span<const std::int16_t> samples, webrtc::VoiceDetection::Likelihood likelihood) {
  constexpr std::size_t kFrame = 160;
  constexpr std::size_t kMinStretch = hb::app::EnergySpeechDetector::Options{}.minStretchFrames;
  constexpr std::size_t kMinVoiced = hb::app::EnergySpeechDetector::Options{}.minVoicedFrames;
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->voice_detection()->Enable(true);
  apm->voice_detection()->set_likelihood(likelihood);
  apm->voice_detection()->set_frame_size_ms(10);
  webrtc::AudioFrame frame;
  frame.sample_rate_hz_ = 16000;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = kFrame;
  const std::size_t frames = samples.size() / kFrame;
  std::vector<bool> voice(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(frame.data_, samples.data() + i * kFrame, kFrame * 2);
    apm->ProcessStream(&frame);
    voice[i] = apm->voice_detection()->stream_has_voice();
  }
  SpeechVerdict v;
  std::size_t voiced = 0, first = 0, last = 0;
  for (std::size_t i = 0; i < frames;) {
    if (!voice[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < frames && voice[end]) ++end;
    if (end - i >= kMinStretch) {
      if (voiced == 0) first = i;
      last = end;
      voiced += end - i;
    }
    i = end;
  }
  if (voiced >= kMinVoiced) v = {true, first * kFrame, last * kFrame};
  return v;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int repeat = 50;
  std::vector<std::pair<std::string, std::string>> clips;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: speech_clips [--repeat N] NAME=FILE...\n");
      return 2;
    }
    clips.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }

  hb::app::EnergySpeechDetector energy;
  std::vector<std::pair<std::string, Detect>> detectors = {
      {"energy", [&](std::span<const std::int16_t> s) { return energy.detect(s); }},
  };
#ifdef HB_WITH_WEBRTC_APM
  const std::pair<const char*, webrtc::VoiceDetection::Likelihood> likelihoods[] = {
      {"webrtc-verylow", webrtc::VoiceDetection::kVeryLowLikelihood},
      {"webrtc-low", webrtc::VoiceDetection::kLowLikelihood},
      {"webrtc-moderate", webrtc::VoiceDetection::kModerateLikelihood},
      {"webrtc-high", webrtc::VoiceDetection::kHighLikelihood},
  };
  for (const auto& entry : likelihoods) {
    const webrtc::VoiceDetection::Likelihood likelihood = entry.second;
    detectors.emplace_back(entry.first,
                           [likelihood](std::span<const std::int16_t> s) { return webrtcDetect(s, likelihood); });
  }
#endif

  for (const auto& [clip, path] : clips) {
    const std::vector<std::int16_t> samples = readRaw(path);
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    for (const auto& [name, detect] : detectors) {
      SpeechVerdict verdict;
      std::vector<double> times;
      for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        verdict = detect(samples);
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
      const double msPer10s = seconds > 0 ? times[times.size() / 2] * 10.0 / seconds : 0.0;
      std::printf(
          "{\"clip\": \"%s\", \"detector\": \"%s\", \"seconds\": %.3f, \"speech\": %s, \"begin_s\": %.3f, "
          "\"end_s\": %.3f, \"ms_per_10s\": %.4f}\n",
          clip.c_str(), name.c_str(), seconds, verdict.speech ? "true" : "false",
          static_cast<double>(verdict.voicedBegin) / 16000.0, static_cast<double>(verdict.voicedEnd) / 16000.0,
          msPer10s);
    }
  }
  return 0;
}
