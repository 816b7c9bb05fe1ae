/*
 * Checks the model catalog: the table of known whisper models, lookup by short name or file name,
 * download addresses built from a configured URL, per-model time estimates scaled from measured
 * speed figures, the recommendation drawn from those estimates, and storing and loading
 * measurements in a StateStore. estimateModels feeds recommendModel, and loadMeasuredSpeeds
 * returns what recordMeasuredSpeed kept.
 */
#include "app/core/local_server/model_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hb::app {
namespace {

// The table must grow strictly in bytes and never grow in relativeSpeed, so table order runs from
// the smallest, fastest model to the largest, slowest one.
TEST(ModelCatalog, TableIsOrderedBySizeAndHoldsTheDefault) {
  const auto models = knownModels();
  for (std::size_t i = 1; i < models.size(); ++i) {
    EXPECT_LT(models[i - 1].bytes, models[i].bytes) << models[i].name;
    EXPECT_GE(models[i - 1].relativeSpeed, models[i].relativeSpeed) << models[i].name;
  }
  EXPECT_EQ(defaultModel().file, "ggml-large-v3-turbo.bin");
  // A model is found by its short name or by its file name, and both give the same table entry.
  EXPECT_EQ(findModel("base.en"), findModel("ggml-base.en.bin"));
  ASSERT_NE(findModel("small.en"), nullptr);
  EXPECT_EQ(findModel("small.en")->languages(), "English");
  EXPECT_EQ(findModel("small")->languages(), "99 languages");
  // A file that is not in the table yields nullptr, not a near match.
  EXPECT_EQ(findModel("ggml-medium.bin"), nullptr);
}

// The model's file name replaces the last path segment of the configured address, and the query
// and fragment are dropped. An address with no path gains a single slash before the file name.
TEST(ModelCatalog, AddressesSitBesideTheConfiguredOne) {
  const KnownModel& base = *findModel("base.en");
  struct Case {
    const char* configured;
    const char* expected;
  };
  const Case cases[] = {
      {"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
       "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin"},
      {"http://127.0.0.1:8080/m/ggml-large-v3-turbo.bin?download=true#x", "http://127.0.0.1:8080/m/ggml-base.en.bin"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/ggml-base.en.bin"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/ggml-base.en.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(modelURL(base, c.configured), c.expected) << c.configured;
}

// The measured figure is a speed ratio, and estimated seconds are 5.0 divided by it: turbo
// measured at 1.0 is expected at 5 s, and at 10.0 it is expected at 0.5 s. The largest allowed
// model expected under one second wins; if none is, the fastest wins. An empty or "EN" language
// allows the English-only models.
TEST(ModelCatalog, RecommendationFollowsTheMeasuredSpeed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    MeasuredSpeeds measured;
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      {"no measurement keeps the default", {}, "", "large-v3-turbo"},
      {"fast machine keeps the default (0.5 s)", {{"large-v3-turbo", 10.0}}, "", "large-v3-turbo"},
      // Turbo at 5 s: tiny 0.5 s, base 0.71 s, small 1.25 s.
      {"slow machine gets a small English model", {{"large-v3-turbo", 1.0}}, "", "base.en"},
      {"English set explicitly", {{"large-v3-turbo", 1.0}}, "EN", "base.en"},
      {"another language excludes the English-only models", {{"large-v3-turbo", 1.0}}, "de", "base"},
      // Turbo at 25 s: even tiny takes 2.5 s.
      {"nothing fast enough: the fastest", {{"large-v3-turbo", 0.2}}, "", "tiny.en"},
      {"nothing fast enough, another language", {{"large-v3-turbo", 0.2}}, "fr", "tiny"},
      {"exactly one second is not under it", {{"large-v3-turbo", 5.0}}, "", "small.en"},
      // base.en measured at 1.25 s, slower than turbo's figure predicted;
      // tiny then scales from base.en, the nearer reference: 0.875 s.
      {"a model's own measurement refines the table", {{"large-v3-turbo", 1.0}, {"base.en", 4.0}}, "", "tiny.en"},
      {"unknown model served", {{"ggml-generated-test.bin", 50.0}}, "", "large-v3-turbo"},
      {"unusable figures are ignored", {{"large-v3-turbo", 0.0}, {"base", -3.0}, {"small", nan}}, "", "large-v3-turbo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recommendModel(estimateModels(c.measured), c.language).name, c.expected) << c.name;
  }
}

// Every model whose relativeSpeed is 1.0 is put at 0.5 s and every other model at 3 s, so tiny and
// tiny.en tie. The language alone then decides between them.
TEST(ModelCatalog, TiesGoToTheLargerModelOfTheAllowedLanguage) {
  // tiny and tiny.en are expected alike, both under a second.
  std::vector<ModelEstimate> estimates;
  for (const auto& m : knownModels()) {
    estimates.push_back({&m, m.relativeSpeed == 1.0 ? std::optional<double>(0.5) : std::optional<double>(3.0), true});
  }
  EXPECT_EQ(recommendModel(estimates, "").name, "tiny.en");
  EXPECT_EQ(recommendModel(estimates, "de").name, "tiny");
  // Nothing under a second: the fastest, the same way.
  for (auto& e : estimates) *e.seconds += 1.0;
  EXPECT_EQ(recommendModel(estimates, "").name, "tiny.en");
  EXPECT_EQ(recommendModel(estimates, "de").name, "tiny");
}

TEST(ModelCatalog, EstimatesScaleFromTheNearestMeasurement) {
  // small's own figure of 2.0 puts it at 5.0 / 2.0 = 2.5 s, and it is the nearer reference for the
  // smaller models. turbo's 1.0 puts turbo at 5 s. Unmeasured models carry measured = false.
  const auto estimates = estimateModels({{"large-v3-turbo", 1.0}, {"small", 2.0}});
  ASSERT_EQ(estimates.size(), knownModels().size());
  struct Want {
    const char* name;
    double seconds;
    bool measured;
  };
  const Want wants[] = {
      {"tiny", 5.0 / (2.0 / 0.4), false},
      {"base.en", 5.0 / (2.0 * 0.7 / 0.4), false},
      {"small", 2.5, true},
      {"small.en", 2.5, false},
      {"large-v3-turbo", 5.0, true},
  };
  for (const auto& w : wants) {
    // Estimates come back in table order, so a model's index is its pointer's offset into
    // knownModels().
    const auto& e = estimates[static_cast<std::size_t>(findModel(w.name) - knownModels().data())];
    ASSERT_TRUE(e.seconds) << w.name;
    EXPECT_NEAR(*e.seconds, w.seconds, 1e-9) << w.name;
    EXPECT_EQ(e.measured, w.measured) << w.name;
  }
  // With no measurements, no model gets an estimate.
  for (const auto& e : estimateModels({})) EXPECT_FALSE(e.seconds) << e.model->name;
}

TEST(ModelCatalog, MeasurementsAreKeptPerModelInTheState) {
  StateStore state("");
  EXPECT_TRUE(recordMeasuredSpeed(state, "ggml-large-v3-turbo.bin", 1.5).ok());
  EXPECT_TRUE(recordMeasuredSpeed(state, "ggml-base.en.bin", 9.25).ok());
  EXPECT_TRUE(recordMeasuredSpeed(state, "active.bin", 3.0).ok());  // unknown: not kept
  EXPECT_TRUE(recordMeasuredSpeed(state, "ggml-tiny.bin", 0.0).ok());
  EXPECT_TRUE(state.setText("measuredRTF.small", "fast").ok());
  const MeasuredSpeeds want{{"base.en", 9.25}, {"large-v3-turbo", 1.5}};
  EXPECT_EQ(loadMeasuredSpeeds(state), want);
  // Small times keep one decimal (0.4321 gives "0.4 s"), 12.4 rounds to "12 s", and no estimate
  // reads "unknown".
  EXPECT_EQ(expectedTimeText(0.4321), "0.4 s");
  EXPECT_EQ(expectedTimeText(12.4), "12 s");
  EXPECT_EQ(expectedTimeText(std::nullopt), "unknown");
}

}  // namespace
}  // namespace hb::app
