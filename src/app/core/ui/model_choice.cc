/*
 * Turns the model downloader's state and the saved speed measurements into what the model chooser
 * shows, and passes the user's pick back to the downloader. The items, the chosen name, the status
 * line and the download size are all read on demand. chooseModel is the only function here that
 * changes anything: it either replaces the installed model or retargets the first download.
 */
#include "app/core/ui/model_choice.h"

#include <cmath>

#include "app/core/cli/command_line.h"
#include "app/core/local_server/model_catalog.h"
#include "base/files.h"
#include "base/strings.h"

namespace hb::app {

std::vector<ModelChoiceItem> modelChoiceItems(AppState& app) {
  // The model the endpoint file reports as served is noted into the state store before the speeds
  // are loaded from that same store, so the rows see the newest entry.
  const auto served = noteServedModel(app.stateStore(), app.services().endpointFilePath);
  const auto rows = modelRows(loadMeasuredSpeeds(app.stateStore()), app.config().language,
                              app.modelDownloader().installedModelFile(), served);
  std::vector<ModelChoiceItem> items;
  items.reserve(rows.size());
  for (const auto& r : rows) {
    std::string label =
        std::string(r.model->name) + ": " + humanBytes(r.model->bytes) + ", " + std::string(r.model->languages());
    // The time clause is added only when a row has an estimate; a recommended row without one
    // reads "name: size, languages (recommended)".
    if (r.seconds) label += ", " + expectedTimeText(r.seconds) + " for 5 s of speech";
    if (r.recommended) label += " (recommended)";
    items.push_back({std::string(r.model->name), std::move(label), r.recommended, r.installed, r.serving});
  }
  return items;
}

std::string chosenModel(AppState& app) {
  const ModelDownloader& d = app.modelDownloader();
  const KnownModel* wanted = findModel(d.modelFile());
  const auto installed = d.installedModelFile();
  // The downloader's target wins while nothing is installed or the state is anything but ready
  // (idle, downloading, paused or failed), provided the target is a known model. Once the state is
  // ready, the installed file is reported even if the target differs.
  if ((!installed || d.state().kase != ModelDownloader::State::Case::ready) && wanted != nullptr) {
    return std::string(wanted->name);
  }
  const KnownModel* current = installed ? findModel(*installed) : nullptr;
  // An installed file that is not in the catalog, or no install together with an unknown target,
  // yields an empty name.
  return current != nullptr ? std::string(current->name) : std::string();
}

std::string modelChoiceStatus(AppState& app) {
  const ModelDownloader& d = app.modelDownloader();
  const KnownModel* wanted = findModel(d.modelFile());
  const std::string name = wanted != nullptr ? std::string(wanted->name) : d.modelFile();
  // Only a switch is told here: the first download has its own progress.
  if (!d.installedModelFile()) return "";
  using Case = ModelDownloader::State::Case;
  switch (d.state().kase) {
    case Case::downloading:
      if (!d.progress()) return "Downloading " + name + "\u2026";
      // Floors the fraction, so 0.456 reads "45%", and 100% appears only at a full fraction.
      return strformat("Downloading %s: %.0f%%", name.c_str(), std::floor(*d.progress() * 100.0));
    case Case::paused: return "Download of " + name + " paused";
    case Case::failed:
      return "Couldn't switch to " + name + ": " + d.state().message + ". The current model stays in use.";
    case Case::idle:
    case Case::ready: return "";
  }
  return "";
}

void chooseModel(AppState& app, const std::string& name) {
  const KnownModel* m = findModel(name);
  if (m == nullptr) return;
  ModelDownloader& d = app.modelDownloader();
  // A model is in place also after a switch that failed.
  const bool installed = !d.modelsFolder().empty() && isRegularFile(d.activePath());
  if (installed && d.installedModelFile() == std::string(m->file) &&
      d.state().kase == ModelDownloader::State::Case::ready) {
    return;
  }
  const std::string& configured = app.services().modelURL;
  // An empty configured address falls back to the downloader's default before the model's URL is
  // derived from it.
  std::string url = modelURL(*m, configured.empty() ? ModelDownloader::kDefaultURL : configured);
  // Before the first install the choice only says what the first download
  // fetches; afterwards it replaces the installed model.
  if (installed) {
    (void)d.replace(std::move(url), std::string(m->file));
  } else {
    (void)d.retarget(std::move(url), std::string(m->file));
  }
}

std::string modelDownloadSize(AppState& app) {
  const KnownModel* m = findModel(app.modelDownloader().modelFile());
  const std::int64_t bytes = (m != nullptr ? *m : defaultModel()).bytes;
  // Uses decimal units: 1,600,000,000 bytes gives "1.6 GB" and 148,000,000 gives "148 MB". An
  // unknown target is sized as the default model.
  if (bytes >= 1'000'000'000) return strformat("%.1f GB", static_cast<double>(bytes) / 1e9);
  return strformat("%.0f MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace hb::app
