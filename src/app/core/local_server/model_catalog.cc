#include "app/core/local_server/model_catalog.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace hb::app {
namespace {

// Relative speeds: tiny, base and small as the model authors publish them
// (about 10x, 7x and 4x the speed of large). The turbo model's published 8x
// is for decoding long audio on a graphics processor; a short dictation is
// dominated by the encoder, which is large-v3's, so it is taken at large's
// speed. Measurements correct all of these once a model has served here.
constexpr std::array<KnownModel, 7> kModels{{
    {"tiny", "ggml-tiny.bin", false, 77'691'713, 1.0},
    {"tiny.en", "ggml-tiny.en.bin", true, 77'704'715, 1.0},
    {"base", "ggml-base.bin", false, 147'951'465, 0.7},
    {"base.en", "ggml-base.en.bin", true, 147'964'211, 0.7},
    {"small", "ggml-small.bin", false, 487'601'967, 0.4},
    {"small.en", "ggml-small.en.bin", true, 487'614'201, 0.4},
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", false, 1'624'555'275, 0.1},
}};
constexpr std::size_t kDefaultIndex = kModels.size() - 1;

bool usable(double rtf) { return std::isfinite(rtf) && rtf > 0; }

}  // namespace

std::span<const KnownModel> knownModels() { return kModels; }

const KnownModel& defaultModel() { return kModels[kDefaultIndex]; }

const KnownModel* findModel(std::string_view nameOrFile) {
  for (const auto& m : kModels) {
    if (m.name == nameOrFile || m.file == nameOrFile) return &m;
  }
  return nullptr;
}

std::string modelURL(const KnownModel& model, std::string_view configuredURL) {
  std::string_view url = configuredURL.substr(0, configuredURL.find_first_of("?#"));
  const auto scheme = url.find("://");
  const auto pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (pathStart == std::string_view::npos) return std::string(url) + "/" + std::string(model.file);
  return std::string(url.substr(0, url.rfind('/') + 1)) + std::string(model.file);
}

std::vector<ModelEstimate> estimateModels(const MeasuredSpeeds& measured) {
  // The known models with a usable measurement.
  std::vector<std::pair<const KnownModel*, double>> references;
  for (const auto& m : kModels) {
    if (auto it = measured.find(m.name); it != measured.end() && usable(it->second)) {
      references.emplace_back(&m, it->second);
    }
  }
  std::vector<ModelEstimate> out;
  out.reserve(kModels.size());
  for (const auto& m : kModels) {
    ModelEstimate e{&m, std::nullopt, false};
    // The nearest reference in relative speed scales least; the first in
    // the table wins a tie.
    const std::pair<const KnownModel*, double>* nearest = nullptr;
    double distance = 0;
    for (const auto& ref : references) {
      const double d = std::abs(std::log(ref.first->relativeSpeed / m.relativeSpeed));
      if (nearest == nullptr || d < distance) {
        nearest = &ref;
        distance = d;
      }
    }
    if (nearest != nullptr) {
      const double rtf = nearest->second * m.relativeSpeed / nearest->first->relativeSpeed;
      e.seconds = kDictationSeconds / rtf;
      e.measured = nearest->first == &m;
    }
    out.push_back(e);
  }
  return out;
}

const KnownModel& recommendModel(const std::vector<ModelEstimate>& estimates, std::string_view language) {
  const bool englishAllowed = language.empty() || toLower(language) == "en";
  const ModelEstimate* largestInTime = nullptr;
  const ModelEstimate* fastest = nullptr;
  for (const auto& e : estimates) {
    if (e.model == nullptr || !e.seconds || (e.model->englishOnly && !englishAllowed)) continue;
    // The table lists models by size, so a later one is at least as large.
    if (*e.seconds < kWaitLimitSeconds) largestInTime = &e;
    // Among equals the larger one, which is also the English one of a pair.
    if (fastest == nullptr || *e.seconds <= *fastest->seconds) fastest = &e;
  }
  if (largestInTime != nullptr) return *largestInTime->model;
  if (fastest != nullptr) return *fastest->model;
  return defaultModel();
}

MeasuredSpeeds loadMeasuredSpeeds(const StateStore& state) {
  MeasuredSpeeds out;
  for (const auto& m : kModels) {
    auto text = state.text(std::string(kMeasuredSpeedKeyPrefix) + std::string(m.name));
    if (!text) continue;
    double v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec == std::errc() && end == text->data() + text->size() && usable(v)) out.emplace(std::string(m.name), v);
  }
  return out;
}

Status recordMeasuredSpeed(StateStore& state, std::string_view servedFile, double rtf) {
  const KnownModel* m = findModel(servedFile);
  if (m == nullptr || !usable(rtf)) return Ok();
  std::array<char, 64> text{};
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), rtf);
  if (ec != std::errc()) return Ok();
  const std::string key = std::string(kMeasuredSpeedKeyPrefix) + std::string(m->name);
  const std::string value(text.data(), end);
  if (state.text(key) == value) return Ok();
  return state.setText(key, value);
}

std::optional<std::string> noteServedModel(StateStore& state, const EndpointFile::Source& endpoint) {
  auto map = EndpointFile::dict(endpoint);
  if (!map) return std::nullopt;
  auto model = map->find("model");
  if (model == map->end() || model->second.empty()) return std::nullopt;
  // A failure to keep the figure only costs the refinement.
  if (auto rtf = EndpointFile::readRTF(endpoint)) (void)recordMeasuredSpeed(state, model->second, *rtf);
  return model->second;
}

std::vector<ModelRow> modelRows(const MeasuredSpeeds& measured, std::string_view language,
                                const std::optional<std::string>& installedFile,
                                const std::optional<std::string>& servedFile) {
  const auto estimates = estimateModels(measured);
  const KnownModel& recommended = recommendModel(estimates, language);
  std::vector<ModelRow> rows;
  rows.reserve(estimates.size());
  for (const auto& e : estimates) {
    rows.push_back({e.model, e.seconds, e.measured, e.model == &recommended,
                    installedFile && *installedFile == e.model->file, servedFile && *servedFile == e.model->file});
  }
  return rows;
}

std::string expectedTimeText(std::optional<double> seconds) {
  if (!seconds) return "unknown";
  if (*seconds < 10) return strformat("%.1f s", *seconds);
  return strformat("%.0f s", *seconds);
}

}  // namespace hb::app
