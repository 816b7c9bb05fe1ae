// HardwareProfile: what this machine is and how fast it is expected to
// transcribe, to weigh it against the servers on the network.
//
// The processor's brand string is read once (the first caller reads, any
// thread); chips whose brand string names an Apple silicon generation and
// tier get a speed estimate from a fixed table. Other processors have none;
// for them the speed that the local server daemon measured, if it has
// written one into its endpoint file, stands in as this machine's estimate.
// The endpoint file is read afresh each time, so a benchmark that finishes
// later is seen.
//
// Speeds are multiples of real time: seconds of audio per second of work.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/servers/endpoint_file.h"
#include "app/ports/host_facts.h"

namespace hb::app {

struct AppleSiliconVariant {
  enum class Tier { base, pro, max, ultra };

  std::int64_t generation = 1;  // 1 for M1, 2 for M2, ...
  Tier tier = Tier::base;

  // "Apple M2 Pro" and the like; absent for anything else. Letter case and
  // spaces or tabs before the tier do not matter; extra words do.
  static std::optional<AppleSiliconVariant> parse(std::string_view text);
  // "Apple M" + generation + "", " Pro", " Max" or " Ultra".
  std::string displayName() const;
  // The table's speed for generations 1 to 4; absent beyond.
  std::optional<double> estimatedRTF() const;

  bool operator==(const AppleSiliconVariant&) const = default;
};

// "base", "pro", "max", "ultra".
const char* toString(AppleSiliconVariant::Tier tier);
std::optional<AppleSiliconVariant::Tier> tierFromString(std::string_view raw);

// This machine as a candidate for transcription: its display name and its
// estimated speed, each absent when unknown.
struct LocalCandidate {
  std::optional<std::string> cpu;
  std::optional<double> estimatedRTF;
  bool operator==(const LocalCandidate&) const = default;
};

class HardwareProfile {
 public:
  HardwareProfile(HostFacts& host, EndpointFile::Source endpointFilePath = EndpointFile::kDefaultPath)
      : host_(host), endpointFilePath_(std::move(endpointFilePath)) {}

  // The processor brand string, read once; empty when unreadable.
  const std::string& brandString();
  // parse(brandString()), once.
  const std::optional<AppleSiliconVariant>& appleSiliconVariant();
  // The chip's display name and estimate; without an estimate, the speed the
  // local server daemon measured (with the daemon's processor label as the
  // name when the chip is not recognised).
  LocalCandidate localCandidate();

 private:
  void load();

  HostFacts& host_;
  EndpointFile::Source endpointFilePath_;
  std::once_flag once_;
  std::string brand_;
  std::optional<AppleSiliconVariant> variant_;
};

}  // namespace hb::app
