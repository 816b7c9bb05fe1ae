// SpeechDetector: decides whether a finished recording holds speech.
//
// The input is the whole recording as the servers receive it: 16 kHz mono
// signed 16-bit samples. The detector looks at all of it at once (a recording
// is seconds long, and deciding after the fact lets the noise floor be read
// from the quiet parts wherever they are).
//
// The answer says whether speech is present and, when it is, the range of
// samples from the first to the last voiced stretch, so the caller can trim
// the silence around it. "No speech" means the recording holds only silence,
// steady noise or short sounds such as key clicks; the range is then empty.
//
// Threading: stateless from the caller's view; one detector may be used from
// one thread at a time. Ownership: owned by the application's wiring;
// outlives its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hb::app {

struct SpeechVerdict {
  bool speech = false;
  // First voiced sample and one past the last, in samples from the start of
  // the recording. Both 0 when there is no speech.
  std::size_t voicedBegin = 0;
  std::size_t voicedEnd = 0;
  bool operator==(const SpeechVerdict&) const = default;
};

class SpeechDetector {
 public:
  static constexpr std::uint32_t kSampleRate = 16000;

  virtual ~SpeechDetector() = default;
  // The verdict on `samples` (16 kHz mono). An empty span holds no speech.
  virtual SpeechVerdict detect(std::span<const std::int16_t> samples) = 0;
};

}  // namespace hb::app
