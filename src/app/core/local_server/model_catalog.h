// The whisper models the local server can run, and which of them suits this
// machine.
//
// Each known model is a published ggml file, fetched from the folder the
// configured model address points into (the address with its last path
// segment replaced by the model's file name), so a mirror or a test server
// that holds one of them holds them all.
//
// The expected time of a 5 s dictation comes from measurements: the local
// server measures its speed (the real-time factor, seconds of audio per
// second of work) on whatever device serves it, for the one model it runs.
// A model measured here is expected at its own measured speed; any other is
// expected at the speed of the measured model nearest to it in relative
// speed, scaled by the ratio of the two relative speeds. Nothing is expected
// while nothing was measured.
//
// The recommendation is the largest model (the table lists them by size)
// whose expected time is under one second. When none is, it is the one
// expected to be fastest; with no measurement at all, the default model.
// English-only models are candidates unless the dictation language is set to
// another language than English.
//
// Pure functions and constant data: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/servers/endpoint_file.h"
#include "app/core/settings/state_store.h"
#include "base/error.h"

namespace hb::app {

struct KnownModel {
  std::string_view name;  // "base.en": what users type and the lists show
  std::string_view file;  // "ggml-base.en.bin": the published file's name
  bool englishOnly = false;
  std::int64_t bytes = 0;  // the published file's size
  // Speed relative to "tiny" (1): 0.5 takes twice as long for the same audio.
  double relativeSpeed = 1;

  // "English" or "99 languages".
  std::string_view languages() const { return englishOnly ? "English" : "99 languages"; }
};

// Smallest first.
std::span<const KnownModel> knownModels();
// The model installed unless the user picks another.
const KnownModel& defaultModel();
// By name ("base.en") or file name ("ggml-base.en.bin"); nullptr when unknown.
const KnownModel* findModel(std::string_view nameOrFile);
// The address of `model` beside `configuredURL` (the default model's address
// or its override): everything up to the last "/" of the path, then the
// model's file name. Query and fragment are dropped.
std::string modelURL(const KnownModel& model, std::string_view configuredURL);

// Measured real-time factors by model name.
using MeasuredSpeeds = std::map<std::string, double, std::less<>>;

inline constexpr double kDictationSeconds = 5.0;
inline constexpr double kWaitLimitSeconds = 1.0;

struct ModelEstimate {
  const KnownModel* model = nullptr;
  std::optional<double> seconds;  // expected time for kDictationSeconds of audio
  bool measured = false;          // from this model's own measurement
};

// One estimate per known model, in the table's order. Measurements of
// unknown models, and figures that are not positive and finite, are ignored.
std::vector<ModelEstimate> estimateModels(const MeasuredSpeeds& measured);

// The recommended model for `estimates` and the dictation language
// (Config::language: empty for automatic).
const KnownModel& recommendModel(const std::vector<ModelEstimate>& estimates, std::string_view language);

// The measurements kept in the client's state, one text key per known model
// (kMeasuredSpeedKeyPrefix and the model's name), so a model measured once
// is still known after the server moved on to another.
inline constexpr std::string_view kMeasuredSpeedKeyPrefix = "measuredRTF.";
MeasuredSpeeds loadMeasuredSpeeds(const StateStore& state);
// Keeps `rtf` as the measurement of the model whose file is `servedFile`
// (the local server's endpoint "model" value); nothing for an unknown model
// or a figure that is not positive. Writes only when the figure changed.
Status recordMeasuredSpeed(StateStore& state, std::string_view servedFile, double rtf);

// Reads the local server's endpoint file: keeps its measurement (when it has
// one) for the model it names, and returns that model's file name (absent
// without a file or a "model" value).
std::optional<std::string> noteServedModel(StateStore& state, const EndpointFile::Source& endpoint);

// One line of a model list: the model, its expected time, and whether it is
// the recommended, the installed and the served one.
struct ModelRow {
  const KnownModel* model = nullptr;
  std::optional<double> seconds;
  bool measured = false;
  bool recommended = false;
  bool installed = false;
  bool serving = false;
};
// A row per known model, in the table's order, from the measurements, the
// dictation language and the installed and served models' file names.
std::vector<ModelRow> modelRows(const MeasuredSpeeds& measured, std::string_view language,
                                const std::optional<std::string>& installedFile,
                                const std::optional<std::string>& servedFile);

// "0.4 s", "2.1 s", "12 s"; "unknown" when absent.
std::string expectedTimeText(std::optional<double> seconds);

}  // namespace hb::app
