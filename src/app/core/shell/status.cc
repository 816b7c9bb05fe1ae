#include "app/core/shell/status.h"

#include "app/core/hotkeys/hotkey.h"
#include "base/strings.h"

namespace hb::app {

StatusLook dictationLook(const DictationState& state, std::int64_t animIdx) {
  using C = DictationState::Case;
  switch (state.kase) {
    case C::error:
    case C::unreachable: return {"exclamationmark.triangle", state.message};
    case C::idle: return {"bubble.left", "Ready"};
    case C::recording: return {"bubble.left.fill", "Listening…"};
    case C::transcribing: {
      static const char* const kFrames[] = {"waveform.path", "waveform", "waveform.path.ecg"};
      const std::int64_t i = ((animIdx % 3) + 3) % 3;
      return {kFrames[i], "Transcribing…"};
    }
  }
  return {"bubble.left", "Ready"};
}

StatusLook statusLook(const StatusInputs& inputs, const DictationState& state, std::int64_t animIdx) {
  if (inputs.permissionsMissing) return {"exclamationmark.triangle", "HushBeacon needs permissions"};
  if (inputs.awaitingModel) return {"arrow.down.circle", "Downloading the speech model…"};
  if (inputs.serverStarting) {
    const bool even = (animIdx / 3) % 2 == 0;
    return {even ? "ellipsis.circle" : "ellipsis.circle.fill", "Starting the local server…"};
  }
  if (inputs.serverAttention) return {"exclamationmark.bubble", "The local server is not running"};
  return dictationLook(state, animIdx);
}

bool dictationAnimates(const DictationState& state) { return state.kase == DictationState::Case::transcribing; }

std::string dictationHint(const Config& config) {
  const std::string hold(trimSpace(config.hotkey));
  const std::string toggle(trimSpace(config.toggleHotkey));
  const bool holdOK = !hold.empty() && HotkeyParse::parse(hold).ok();
  const bool toggleOK = !toggle.empty() && HotkeyParse::parse(toggle).ok();
  if (holdOK && toggleOK) return "Hold " + hold + " to dictate, or press " + toggle + " to start and stop.";
  if (holdOK) return "Hold " + hold + " to dictate.";
  if (toggleOK) return "Press " + toggle + " to start and stop dictating.";
  return "No dictation hotkey is set.";
}

}  // namespace hb::app
