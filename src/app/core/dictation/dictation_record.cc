/*
 * Converts dictation outcomes to and from their names and formats a record as one log line.
 * parseOutcome scans kOutcomes through outcomeName, so an outcome missing from that table can be
 * named but never parsed back. describeTimings appends the server address when set, the audio
 * length and each stage that was measured.
 */
#include "app/core/dictation/dictation_record.h"

#include "base/strings.h"

namespace hb::app {

namespace {

// The five outcomes parseOutcome tries, in turn.
constexpr DictationRecord::Outcome kOutcomes[] = {DictationRecord::Outcome::pasted, DictationRecord::Outcome::copied,
                                                  DictationRecord::Outcome::empty, DictationRecord::Outcome::silence,
                                                  DictationRecord::Outcome::failed};

std::string stage(const char* name, const std::optional<std::chrono::microseconds>& d) {
  // An unmeasured stage adds nothing to the line; 12345 us prints as " resolve=12.3ms".
  if (!d) return {};
  return strformat(" %s=%.1fms", name, static_cast<double>(d->count()) / 1000.0);
}

}  // namespace

std::string_view outcomeName(DictationRecord::Outcome outcome) {
  switch (outcome) {
    case DictationRecord::Outcome::pasted: return "pasted";
    case DictationRecord::Outcome::copied: return "copied";
    case DictationRecord::Outcome::empty: return "empty";
    case DictationRecord::Outcome::silence: return "silence";
    case DictationRecord::Outcome::failed: return "failed";
  }
  // Reached only for a value outside the enum.
  return "failed";
}

std::optional<DictationRecord::Outcome> parseOutcome(std::string_view name) {
  for (DictationRecord::Outcome o : kOutcomes) {
    if (outcomeName(o) == name) return o;
  }
  // Any name that matches no outcome exactly, differing case included, gives nullopt.
  return std::nullopt;
}

std::string describeTimings(const DictationRecord& r) {
  const auto& s = r.stages;
  // %.*s with an explicit length because a string_view need not end in a null character.
  std::string line = strformat("dictation done: outcome=%.*s", static_cast<int>(outcomeName(r.outcome).size()),
                               outcomeName(r.outcome).data());
  if (!r.serverAddress.empty()) line += " server=" + r.serverAddress;
  line += strformat(" audio=%.2fs", r.audioSeconds);
  line += stage("held", s.held) + stage("firstFrame", s.firstFrame) + stage("capture", s.capture) +
          stage("encode", s.encode) + stage("resolve", s.resolve) + stage("exchange", s.exchange) +
          stage("paste", s.paste) + stage("total", s.total);
  return line;
}

}  // namespace hb::app
