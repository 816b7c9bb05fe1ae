// DictationRecord: what one finished dictation left behind, for the history,
// the log and the benchmark: the text, where it went, what failed, and how
// long each stage took.
//
// Stages, measured on the injected clock:
//   held      key press -> key release (how long the user spoke)
//   firstFrame key press -> the recording's first audio buffer (how soon
//             the microphone listens; not part of the wait after release)
//   capture   key release -> capture closed (the recorder's samples in
//             hand, the stop cue asked for)
//   encode    speech check, silence trim and WAV encoding
//   resolve   finding out what answers at the server's address (0 when the
//             cached resolution was used)
//   exchange  upload + the server's work + the answer
//   paste     answer in hand -> the paste keystroke posted (or the text put
//             on the clipboard)
//   total     key release -> the end of the last stage that ran
// A stage that did not run is absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hb::app {

struct DictationRecord {
  enum class Outcome {
    pasted,   // text typed into the focused window
    copied,   // text left on the clipboard for the user to paste
    empty,    // the server answered with no text
    silence,  // no speech in the recording: nothing sent
    failed,   // no audio, no server, or the exchange failed
  };

  struct Stages {
    std::optional<std::chrono::microseconds> held;
    std::optional<std::chrono::microseconds> firstFrame;
    std::optional<std::chrono::microseconds> capture;
    std::optional<std::chrono::microseconds> encode;
    std::optional<std::chrono::microseconds> resolve;
    std::optional<std::chrono::microseconds> exchange;
    std::optional<std::chrono::microseconds> paste;
    std::chrono::microseconds total{0};
    bool operator==(const Stages&) const = default;
  };

  // Wall-clock time of the key release, milliseconds since the Unix epoch,
  // and the same moment in microseconds (0 when not known that finely).
  std::int64_t timeMs = 0;
  std::int64_t timeUs = 0;
  Outcome outcome = Outcome::failed;
  std::string text;           // cleaned text as received (empty unless pasted, copied)
  std::string serverName;     // the instance name, "This computer", or the typed address
  std::string serverAddress;  // the URL the recording went to (or the base URL tried)
  std::string error;          // the message the user saw, for failed and silence
  double audioSeconds = 0;    // the recording's length before trimming
  Stages stages;

  bool operator==(const DictationRecord&) const = default;
};

std::string_view outcomeName(DictationRecord::Outcome outcome);
std::optional<DictationRecord::Outcome> parseOutcome(std::string_view name);

// One log line: "dictation done: outcome=pasted server=... audio=2.40s
// capture=3.1ms encode=0.8ms exchange=812.0ms paste=53.2ms total=869.1ms".
std::string describeTimings(const DictationRecord& record);

}  // namespace hb::app
