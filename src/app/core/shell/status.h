// What the status icon shows: a symbol name (our icon set is named after
// these) and a one-line description for tooltips and screen readers.
//
// While transcribing the symbol cycles through three frames by `animIdx`.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/dictation/dictation.h"
#include "app/core/settings/config.h"

namespace hb::app {

struct StatusLook {
  std::string symbol;
  std::string description;
  bool operator==(const StatusLook&) const = default;
};

StatusLook dictationLook(const DictationState& state, std::int64_t animIdx);

// What else decides the icon besides the dictation state.
struct StatusInputs {
  bool permissionsMissing = false;  // first-run setup done, and a capability is missing
  bool awaitingModel = false;       // local server mode, and the model file is not there yet
  bool serverStarting = false;      // the local server is registered but not answering yet
  bool serverAttention = false;     // the local server needs approval, or is stopped
};

// The icon by the first rule that applies: a capability missing
// ("exclamationmark.triangle"); awaiting the model
// ("arrow.down.circle"); the server starting ("ellipsis.circle" and
// "ellipsis.circle.fill", alternating every third animation tick); the
// server needing attention ("exclamationmark.bubble"); then the dictation
// state (dictationLook).
StatusLook statusLook(const StatusInputs& inputs, const DictationState& state, std::int64_t animIdx);

// Whether the status icon animates in this dictation state (it also does
// while the local server starts).
bool dictationAnimates(const DictationState& state);

// The hint that tells the user how to dictate with the configured hotkeys.
std::string dictationHint(const Config& config);

}  // namespace hb::app
