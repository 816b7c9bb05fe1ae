// What the status icon shows: a symbol name (our icon set is named after
// these) and a one-line description for tooltips and screen readers.
//
// While transcribing the symbol cycles through three frames by `animIdx`.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/config.h"
#include "app/core/dictation.h"

namespace hb::app {

struct StatusLook {
  std::string symbol;
  std::string description;
  bool operator==(const StatusLook&) const = default;
};

StatusLook dictationLook(const DictationState& state, std::int64_t animIdx);

// Whether the status icon animates in this state.
bool dictationAnimates(const DictationState& state);

// The hint that tells the user how to dictate with the configured hotkeys.
std::string dictationHint(const Config& config);

}  // namespace hb::app
