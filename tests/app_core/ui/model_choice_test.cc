/*
 * Tests the model chooser. modelChoiceItems labels each catalog entry with size, languages, a
 * speech time from the measured speed, and whether it is installed, serving or recommended.
 * chooseModel records the choice at once. When a model is already installed, chooseModel downloads
 * the new model through the downloader and swaps it into models/active.bin, and modelChoiceStatus
 * reports progress or failure. The fixture installs a turbo model, and its endpoint file reports a
 * speed of 1, so recommendations and times depend on that. settle drains the background and the
 * main loop until neither runs anything, so a download and its completion both land before the
 * assertions.
 */
#include "app/core/ui/model_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/core/local_server/model_catalog.h"
#include "app/testing/fake_downloader.h"
#include "app/testing/temp_dir.h"
#include "app/testing/tiny_model.h"
#include "client_fakes.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;
using testing::FakeDownloader;
using testing::TempDir;

// Reads the whole file in binary so model bytes compare exactly. A file that cannot be opened
// yields an empty string.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ModelChoiceTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    // The installed model and its name file must both exist, since chosenModel reads the active
    // name from the name file.
    std::filesystem::create_directories(dir_.file("models"));
    dir_.write("models/active.bin", old_);
    dir_.write("models/active.bin.name", "ggml-large-v3-turbo.bin\n");
    // Turbo takes 5 s for 5 s of speech here.
    dir_.write("endpoint", "local=127.0.0.1:50123\nmodel=ggml-large-v3-turbo.bin\nrtf=1\n");
    // The fake services point the configuration and endpoint at the temporary folder. The four
    // fields below then add the models folder, the download URL, the downloader and the store for
    // measured speeds.
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.modelsFolder = dir_.file("models");
    // Other models are fetched from this address with the file name swapped: choosing base.en
    // requests .../m/ggml-base.en.bin.
    s.modelURL = "http://127.0.0.1:9/m/ggml-large-v3-turbo.bin";
    s.downloader = &transfer_;
    s.state = &state_;
    app_ = std::make_unique<AppState>(std::move(s));
  }
  // A finished background job posts to the loop, and the loop may start more background work, so
  // both run until a round does nothing.
  void settle() {
    while (background_.runAll() + loop_.runPending() > 0) {
    }
  }
  // The pointer points into items and is valid only while that vector lives. It is null when no
  // item has the name.
  const ModelChoiceItem* item(const std::vector<ModelChoiceItem>& items, const std::string& name) {
    for (const auto& i : items) {
      if (i.name == name) return &i;
    }
    return nullptr;
  }

  TempDir dir_;
  FakeDownloader transfer_;
  StateStore state_{""};
  std::unique_ptr<AppState> app_;
  // Bytes of the installed model, compared with models/active.bin after a failed switch.
  const std::string old_ = testing::tinyWhisperModel(1000, 1);
};

TEST_F(ModelChoiceTest, ItemsShowSizeLanguagesTimeAndTheRecommendation) {
  const auto items = modelChoiceItems(*app_);
  ASSERT_EQ(items.size(), knownModels().size());
  const auto* base = item(items, "base.en");
  ASSERT_NE(base, nullptr);
  // Turbo at a speed of 1 takes 5.0 s for 5 s of speech, which moves the recommendation to
  // base.en.
  EXPECT_EQ(base->label, "base.en: 148.0 MB, English, 0.7 s for 5 s of speech (recommended)");
  EXPECT_TRUE(base->recommended);
  const auto* turbo = item(items, "large-v3-turbo");
  EXPECT_EQ(turbo->label, "large-v3-turbo: 1.62 GB, 99 languages, 5.0 s for 5 s of speech");
  EXPECT_TRUE(turbo->installed && turbo->serving && !turbo->recommended);
  EXPECT_EQ(chosenModel(*app_), "large-v3-turbo");
  // The speed read from the endpoint is written to the state store under the model name.
  EXPECT_EQ(loadMeasuredSpeeds(state_), (MeasuredSpeeds{{"large-v3-turbo", 1.0}})) << "kept for later";

  // Without any measurement: no times, the default recommended.
  std::filesystem::remove(dir_.file("endpoint"));
  // With the endpoint file gone and a fresh state store, no speed is known, so labels drop the
  // time and the recommendation falls back to turbo.
  state_ = StateStore("");
  const auto unmeasured = modelChoiceItems(*app_);
  EXPECT_EQ(item(unmeasured, "base.en")->label, "base.en: 148.0 MB, English");
  EXPECT_TRUE(item(unmeasured, "large-v3-turbo")->recommended);
}

TEST_F(ModelChoiceTest, ChoosingAModelSwitchesAndAFailureKeepsTheOldOne) {
  const std::string next = testing::tinyWhisperModel(1500, 5);
  // The fake sends the content but with status 404, which fails the install.
  FakeDownloader::File failing{.content = next, .status = 404};
  transfer_.serve(failing);
  chooseModel(*app_, "base.en");
  EXPECT_EQ(chosenModel(*app_), "base.en");
  // The status is set before any background work runs, and chosenModel already names the new
  // choice.
  EXPECT_EQ(modelChoiceStatus(*app_), "Downloading base.en\u2026");
  settle();
  EXPECT_EQ(transfer_.requests().back().url, "http://127.0.0.1:9/m/ggml-base.en.bin");
  EXPECT_EQ(modelChoiceStatus(*app_),
            "Couldn't switch to base.en: Install failed: HTTP 404 from http://127.0.0.1:9/m/ggml-base.en.bin. The "
            "current model stays in use.");
  // A failed switch leaves the old model bytes in place and keeps turbo marked installed.
  EXPECT_TRUE(contentsOf(dir_.file("models/active.bin")) == old_);
  EXPECT_TRUE(item(modelChoiceItems(*app_), "large-v3-turbo")->installed);

  // With chunk 500 the fake delivers the 1500-byte model in three pieces and calls betweenPieces
  // after each one.
  FakeDownloader::File whole{.content = next, .chunk = 500};
  std::string during;
  whole.betweenPieces = [&](std::size_t sent) {
    if (sent == 500) {
      // Running the loop mid-transfer lets posted progress reach the status before it is captured.
      loop_.runPending();
      during = modelChoiceStatus(*app_);
    }
  };
  transfer_.serve(whole);
  chooseModel(*app_, "base.en");
  settle();
  EXPECT_THAT(during, HasSubstr("Downloading base.en"));
  // A successful switch clears the status and replaces the active model's bytes.
  EXPECT_EQ(modelChoiceStatus(*app_), "");
  EXPECT_TRUE(contentsOf(dir_.file("models/active.bin")) == next);
  EXPECT_EQ(chosenModel(*app_), "base.en");
  EXPECT_TRUE(item(modelChoiceItems(*app_), "base.en")->installed);

  // The installed model and unknown names start nothing.
  const std::size_t requests = transfer_.requests().size();
  chooseModel(*app_, "base.en");
  chooseModel(*app_, "medium");
  settle();
  EXPECT_EQ(transfer_.requests().size(), requests);
}

// The app is rebuilt with no installed model and no state store.
TEST_F(ModelChoiceTest, BeforeTheFirstInstallTheChoiceIsWhatTheDownloadFetches) {
  std::filesystem::remove(dir_.file("models/active.bin"));
  std::filesystem::remove(dir_.file("models/active.bin.name"));
  // The old AppState is destroyed before the new one is built over the same folder.
  app_ = nullptr;
  AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
  s.modelsFolder = dir_.file("models");
  s.modelURL = "http://127.0.0.1:9/m/ggml-large-v3-turbo.bin";
  s.downloader = &transfer_;
  app_ = std::make_unique<AppState>(std::move(s));

  EXPECT_EQ(chosenModel(*app_), "large-v3-turbo");
  // The download size shows two significant figures, unlike the three in the item labels.
  EXPECT_EQ(modelDownloadSize(*app_), "1.6 GB");
  chooseModel(*app_, "base.en");
  settle();
  EXPECT_TRUE(transfer_.requests().empty()) << "nothing starts before the user commits";
  EXPECT_EQ(chosenModel(*app_), "base.en");
  EXPECT_EQ(modelDownloadSize(*app_), "148 MB");
  EXPECT_EQ(modelChoiceStatus(*app_), "") << "the first download has its own progress";

  transfer_.serve({.content = testing::tinyWhisperModel(1200, 2)});
  // The first download is started explicitly. It fetches the chosen model's URL and writes that
  // model's file name, with a newline, to the name file.
  app_->modelDownloader().start();
  settle();
  EXPECT_EQ(transfer_.requests().back().url, "http://127.0.0.1:9/m/ggml-base.en.bin");
  EXPECT_EQ(contentsOf(dir_.file("models/active.bin.name")), "ggml-base.en.bin\n");
}

}  // namespace
}  // namespace hb::app
