// The local server's "Model" choice, as the server card and the server pane
// show it: each known model with its size, languages and the expected time
// of a 5 s dictation on this machine, the recommended one marked; and a line
// on the switch under way or why the last one failed.
//
// Reading the items keeps the local server's latest measurement (its
// endpoint file) in the client's state, so the estimates sharpen as models
// serve. Choosing another model than the installed one fetches it in place
// of the installed one (ModelDownloader::replace), from beside the
// configured model address; the installed model serves until the new one is
// in place, and the local server is then restarted on it (LocalServer).
//
// Threading: main loop only.
#pragma once

#include <string>
#include <vector>

#include "app/core/shell/app_state.h"

namespace hb::app {

struct ModelChoiceItem {
  std::string name;   // "base.en"
  std::string label;  // "base.en: 148.0 MB, English, 0.7 s for 5 s of speech (recommended)"
  bool recommended = false;
  bool installed = false;
  bool serving = false;
  bool operator==(const ModelChoiceItem&) const = default;
};

std::vector<ModelChoiceItem> modelChoiceItems(AppState& app);
// The name of the model chosen: the installed one, unless another is on its
// way (a switch that runs or failed, or the first download); empty when
// neither is known.
std::string chosenModel(AppState& app);
// "Downloading base.en: 45%", "Couldn't switch to base.en: <why>. The
// current model stays in use.", or empty.
std::string modelChoiceStatus(AppState& app);
// Starts the switch to `name`; before the first install, makes `name` the
// model the first download fetches. Nothing for an unknown name, the
// installed model, or while a download runs.
void chooseModel(AppState& app, const std::string& name);
// The size of the model the next download fetches: "1.6 GB", "148 MB".
std::string modelDownloadSize(AppState& app);

}  // namespace hb::app
