/*
 * Turns the processor brand string into an Apple silicon generation and tier, maps that to a table
 * speed, and builds this machine's LocalCandidate. HardwareProfile trims and parses the brand once
 * under a once_flag. localCandidate() uses the endpoint file's "rtf" and "cpu" values only when
 * the table gives no estimate, and it reads that file again on every such call.
 */
#include "app/core/servers/hardware_profile.h"

#include <charconv>

#include "app/core/text/text.h"
#include "base/strings.h"

namespace hb::app {

const char* toString(AppleSiliconVariant::Tier tier) {
  switch (tier) {
    case AppleSiliconVariant::Tier::base: return "base";
    case AppleSiliconVariant::Tier::pro: return "pro";
    case AppleSiliconVariant::Tier::max: return "max";
    case AppleSiliconVariant::Tier::ultra: return "ultra";
  }
  // Reached only for a value outside the four enumerators.
  return "base";
}

std::optional<AppleSiliconVariant::Tier> tierFromString(std::string_view raw) {
  for (auto t : {AppleSiliconVariant::Tier::base, AppleSiliconVariant::Tier::pro, AppleSiliconVariant::Tier::max,
                 AppleSiliconVariant::Tier::ultra}) {
    // The match is exact and case-sensitive, so "Pro" gives absent.
    if (raw == toString(t)) return t;
  }
  return std::nullopt;
}

std::optional<AppleSiliconVariant> AppleSiliconVariant::parse(std::string_view text) {
  const std::string lower = toLower(text);
  std::string_view rest = lower;
  // The text is lowered first, so "APPLE M3 MAX" matches. The 7 is the length of "apple m".
  if (!startsWith(rest, "apple m")) return std::nullopt;
  rest.remove_prefix(7);
  // The digits of the generation. Number characters other than ASCII digits
  // would fail the decimal reading, and any other character ends the run, so
  // either way such a brand string parses to absent below.
  std::size_t run = 0;
  while (run < rest.size() && rest[run] >= '0' && rest[run] <= '9') ++run;
  if (run == 0) return std::nullopt;
  std::int64_t generation = 0;
  // A digit run too long for int64 gives an error from from_chars and so reads as absent. The
  // check for below 1 rejects "Apple M0".
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + run, generation);
  if (ec != std::errc() || end != rest.data() + run || generation < 1) return std::nullopt;
  // "Apple M2   Pro" leaves "pro" here. So does "Apple M2Pro", because no space is required.
  // "Apple M2 Pro chip" fails.
  std::string_view tierText = trimSpacesAndTabs(rest.substr(run));
  Tier tier = Tier::base;
  if (tierText.empty()) {
    tier = Tier::base;
  } else if (tierText == "pro") {
    tier = Tier::pro;
  } else if (tierText == "max") {
    tier = Tier::max;
  } else if (tierText == "ultra") {
    tier = Tier::ultra;
  } else {
    return std::nullopt;
  }
  return AppleSiliconVariant{generation, tier};
}

std::string AppleSiliconVariant::displayName() const {
  static constexpr const char* kSuffix[] = {"", " Pro", " Max", " Ultra"};
  // The suffixes are indexed by the enum's order: base 0, pro 1, max 2, ultra 3.
  return "Apple M" + std::to_string(generation) + kSuffix[static_cast<int>(tier)];
}

std::optional<double> AppleSiliconVariant::estimatedRTF() const {
  // Rows are generations 1 to 4 and columns follow tier order. For example, M3 Max reads
  // kTable[2][2] = 20.0.
  static constexpr double kTable[4][4] = {
      {7.0, 10.0, 13.0, 16.0},
      {9.0, 13.0, 16.0, 20.0},
      {12.0, 15.0, 20.0, 25.0},
      {14.0, 18.0, 22.0, 28.0},
  };
  if (generation < 1 || generation > 4) return std::nullopt;
  return kTable[generation - 1][static_cast<int>(tier)];
}

void HardwareProfile::load() {
  std::call_once(once_, [this] {
    // Whitespace and newlines are trimmed before parsing, so a trailing newline from the host does
    // not defeat the match.
    brand_ = std::string(trimWhitespaceAndNewlines(host_.cpuBrandString()));
    variant_ = AppleSiliconVariant::parse(brand_);
  });
}

const std::string& HardwareProfile::brandString() {
  load();
  return brand_;
}

const std::optional<AppleSiliconVariant>& HardwareProfile::appleSiliconVariant() {
  load();
  return variant_;
}

LocalCandidate HardwareProfile::localCandidate() {
  LocalCandidate local;
  if (const auto& v = appleSiliconVariant()) {
    local.cpu = v->displayName();
    local.estimatedRTF = v->estimatedRTF();
  }
  // A table estimate wins, and then the endpoint file is not opened at all.
  if (local.estimatedRTF) return local;
  auto map = EndpointFile::dict(endpointFilePath_);
  if (!map) return local;
  auto rtf = map->find("rtf");
  if (rtf == map->end()) return local;
  // A value that is not a finite number, or is zero or negative, is dropped. The file's cpu label
  // is then ignored too, because the return comes before it is read.
  local.estimatedRTF = parseFiniteDouble(rtf->second);
  if (!local.estimatedRTF || *local.estimatedRTF <= 0) {
    local.estimatedRTF.reset();
    return local;
  }
  // A recognised chip that is beyond the table, such as generation 5, keeps its own display name
  // over the daemon's label.
  if (!local.cpu) {
    auto cpu = map->find("cpu");
    if (cpu != map->end() && !cpu->second.empty()) local.cpu = cpu->second;
  }
  return local;
}

}  // namespace hb::app
