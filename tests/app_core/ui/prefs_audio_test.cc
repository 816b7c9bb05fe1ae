// The preferences' Audio pane: the microphone list, the level meter's life
// and the sound cues switch, over a fake sound server and a fake capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/core/ui/prefs_model.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_microphones.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Item = PrefsModel::MicrophoneItem;

// Built-in is the only source with its third flag set, and the system default falls back to it;
// the monitor, with its last flag set, is left out of the list.
const Microphone kBuiltIn{"alsa_input.builtin", "Built-in Audio", true, false};
const Microphone kHeadset{"alsa_input.usb", "USB Headset", false, false};
const Microphone kMonitor{"alsa_output.builtin.monitor", "Monitor of Built-in Audio", false, true};

class PrefsAudioTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  // Sources are set before AppState is built, so the first list sees all three. Env holds two
  // empty callbacks, reports the model present, and takes the fake capture as its meter.
  PrefsAudioTest() {
    mics_.set({kBuiltIn, kMonitor, kHeadset});
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.microphones = &mics_;
    app_ = std::make_unique<AppState>(s);
    PrefsModel::Env env{*app_, loop_, login_, {}, {}, [] { return true; }};
    env.meter = &meter_;
    model_ = PrefsModel::create(env);
    model_->onLevel = [this] { ++levels_; };
  }
  // The model goes before the app it refers to.
  ~PrefsAudioTest() override {
    model_.reset();
    app_.reset();
  }
  Config saved() const { return Config::load(dir_.file("config.json")); }
  // The loop runs after each choice so work the choice posts is done before the assertions.
  void choose(const std::string& name) {
    model_->chooseMicrophone(name);
    loop_.runPending();
  }

  testing::TempDir dir_;
  testing::FakeMicrophones mics_;
  testing::FakeAudioInput meter_;
  testing::FakeLoginItem login_;
  std::unique_ptr<AppState> app_;
  std::shared_ptr<PrefsModel> model_;
  int levels_ = 0;
};

TEST_F(PrefsAudioTest, ListShowsSystemDefaultFirstThenDescriptionsAndKeepsAnUnpluggedChoice) {
  // System default comes first, labeled with the default source's description, followed by the
  // sources in order minus the monitor.
  EXPECT_THAT(model_->microphoneItems(),
              ElementsAre(Item{"", "System default (Built-in Audio)"}, Item{kBuiltIn.name, "Built-in Audio"},
                          Item{kHeadset.name, "USB Headset"}));
  // An empty configured microphone selects index 0, the system default.
  EXPECT_EQ(model_->selectedMicrophone(), 0u);

  choose(kHeadset.name);
  EXPECT_EQ(app_->config().microphone, kHeadset.name);
  EXPECT_EQ(saved().microphone, kHeadset.name) << "saved at once";
  EXPECT_EQ(model_->selectedMicrophone(), 2u);

  // An unplugged choice stays listed, marked not connected, and stays selected at index 2.
  mics_.set({kBuiltIn, kMonitor});  // unplugged: still listed, still chosen
  EXPECT_THAT(model_->microphoneItems(),
              ElementsAre(Item{"", "System default (Built-in Audio)"}, Item{kBuiltIn.name, "Built-in Audio"},
                          Item{kHeadset.name, "USB Headset (not connected)"}));
  EXPECT_EQ(model_->selectedMicrophone(), 2u);
  EXPECT_EQ(app_->config().microphone, kHeadset.name);

  choose("");
  EXPECT_EQ(saved().microphone, "");
  // Once the choice moves away, the unplugged headset drops out.
  EXPECT_EQ(model_->microphoneItems().size(), 2u) << "an unplugged source no longer chosen leaves the list";
}

TEST_F(PrefsAudioTest, MeterOpensOnlyWhileThePaneShowsAndFollowsTheChoice) {
  model_->show(PrefsTab::general);
  // The meter opens only while the audio tab is showing.
  EXPECT_TRUE(meter_.calls().empty()) << "no microphone open on another pane";
  model_->selectTab(PrefsTab::audio);
  ASSERT_TRUE(model_->metering());
  EXPECT_TRUE(meter_.running());
  EXPECT_EQ(meter_.source(), "");

  // The largest absolute sample, 0.5, becomes the level on the next meter tick, which also calls
  // onLevel once.
  ASSERT_TRUE(meter_.deliver(std::vector<float>{0.01f, -0.5f, 0.2f, 0.1f}));
  loop_.advance(PrefsModel::kMeterPeriod);
  EXPECT_DOUBLE_EQ(model_->inputLevel(), PrefsModel::levelFraction(0.5f));
  EXPECT_EQ(levels_, 1);
  loop_.advance(PrefsModel::kMeterPeriod);  // silence: the meter falls gently
  // A tick with no samples lowers the level by 0.05.
  EXPECT_NEAR(model_->inputLevel(), PrefsModel::levelFraction(0.5f) - 0.05, 1e-9);

  choose(kHeadset.name);
  EXPECT_EQ(meter_.source(), kHeadset.name) << "the meter moves to the new choice";
  EXPECT_TRUE(meter_.running());
  mics_.set({kBuiltIn});
  // The meter reopens on the default when the chosen source goes, and returns to the headset when
  // it comes back.
  EXPECT_EQ(meter_.source(), "") << "unplugged: the meter hears what a recording would, the default";
  mics_.set({kBuiltIn, kHeadset});
  EXPECT_EQ(meter_.source(), kHeadset.name);

  model_->hidden();
  EXPECT_FALSE(model_->metering());
  EXPECT_FALSE(meter_.running()) << "closing the window closes the stream";
  EXPECT_FALSE(meter_.hasTap());
  // Hiding the window closes the stream, removes the tap and drops the level to 0.
  EXPECT_EQ(model_->inputLevel(), 0);
  const int levels = levels_;
  loop_.advance(1s);
  EXPECT_EQ(levels_, levels) << "no meter ticks once hidden";

  // show(nullopt) keeps the last tab, audio, so metering resumes.
  model_->show(std::nullopt);  // back on the audio tab
  EXPECT_TRUE(meter_.running());
  model_->selectTab(PrefsTab::server);
  EXPECT_FALSE(meter_.running());
}

TEST_F(PrefsAudioTest, MeterThatCannotOpenSaysWhy) {
  // The start failure's text is shown verbatim and metering stays off.
  meter_.failNextStart(Error("pulse: source alsa_input.usb: No such entity"));
  model_->show(PrefsTab::audio);
  EXPECT_FALSE(model_->metering());
  EXPECT_FALSE(meter_.hasTap());
  EXPECT_EQ(model_->meterError(), "pulse: source alsa_input.usb: No such entity");
  model_->selectTab(PrefsTab::general);
  // Selecting the tab again retries and clears the error.
  model_->selectTab(PrefsTab::audio);
  EXPECT_TRUE(model_->metering()) << "a new look tries again";
  EXPECT_EQ(model_->meterError(), std::nullopt);
}

TEST_F(PrefsAudioTest, LevelOnADecibelScale) {
  // The cases put −60 dB (0.001) at 0, −30 dB (0.0316228) at 0.5 and 0 dB at 1. Lower peaks,
  // negatives and NaN give 0; above 1 clamps to 1.
  const struct {
    float peak;
    double fraction;
  } cases[] = {{0, 0}, {-1, 0}, {0.0005f, 0}, {0.001f, 0}, {0.0316228f, 0.5}, {1, 1}, {2, 1}};
  for (const auto& c : cases) EXPECT_NEAR(PrefsModel::levelFraction(c.peak), c.fraction, 1e-6) << c.peak;
  EXPECT_EQ(PrefsModel::levelFraction(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST_F(PrefsAudioTest, SoundCuesSwitchIsTheStoredFlag) {
  // Sound cues are on by default; each change is stored in the configuration and saved to the
  // file.
  EXPECT_TRUE(model_->soundCues()) << "on by default";
  model_->setSoundCues(false);
  EXPECT_FALSE(app_->config().soundCues);
  EXPECT_FALSE(saved().soundCues);
  model_->setSoundCues(true);
  EXPECT_TRUE(saved().soundCues);
}

}  // namespace
}  // namespace hb::app
