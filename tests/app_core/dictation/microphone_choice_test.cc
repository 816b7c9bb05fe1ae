/*
 * Microphone selection is tested two ways: behind a real Dictation controller on the fake loop,
 * and directly against MicrophoneChoice. The fixture gives Dictation the MicrophoneChoice as its
 * microphone source and reads, on each recording, which source the fake audio stream was opened
 * with. Calls to the fake port's set() act as plug and unplug events. The notice, the observer
 * count and the "microphone" log lines show what the choice reported. Later tests cover the state
 * before any list arrives, unwatching on destruction and the wording of describeUse().
 */
#include "app/core/dictation/microphone_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/core/dictation/dictation.h"
#include "app/testing/fake_microphones.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeMicrophones;

// Only kBuiltIn sets the first flag and only kMonitor sets the second; the last test expects
// kBuiltIn as the default and kMonitor left out of the list, so these positional flags carry
// meaning.
const Microphone kBuiltIn{"alsa_input.builtin", "Built-in Audio", true, false};
const Microphone kHeadset{"alsa_input.usb-headset", "USB Headset", false, false};
const Microphone kMonitor{"alsa_output.builtin.monitor", "Monitor of Built-in Audio", false, true};

// The rule at work behind the real dictation controller, on the fake loop:
// the chosen microphone when it is there, the default with one notice while it
// is gone, the chosen one again when it is back.
class MicrophoneHotPlugTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    mics_.set({kBuiltIn, kHeadset, kMonitor});
    choice_ = std::make_unique<MicrophoneChoice>(mics_, log_);
    // told_ counts observer calls, so a test can show the status was told when the notice changed.
    choice_->observe([this] { ++told_; });
    // No server is set up, so nothing useful comes of the transcription; only the source the
    // stream was asked for is checked.
    config_.serverMode = ServerMode::unconfigured();
    config_.microphone = kHeadset.name;
    Dictation::Env env{
        loop_, background_, http_, log_, clock_, audio_, resamplers_, paster_, [this] { return config_; }};
    env.microphones = choice_.get();
    dictation_ = Dictation::create(std::move(env));
  }
  // One press and release; returns the source the recording asked for.
  std::string record() {
    EXPECT_FALSE(audio_.running()) << "no stream while idle";
    dictation_->beginRecord();
    EXPECT_EQ(dictation_->state(), DictationState::recording());
    EXPECT_TRUE(audio_.running());
    // Read while the stream is open, since endRecord() closes it.
    std::string source = audio_.source();
    dictation_->endRecord();
    background_.runAll();
    loop_.runPending();
    // Six seconds on the fake clock let delayed work after the recording run before the stream is
    // checked closed.
    loop_.advance(std::chrono::seconds(6));
    EXPECT_FALSE(audio_.running()) << "the stream closes with the recording";
    return source;
  }
  std::vector<std::string> micLog() {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) {
      if (l.category == "microphone") out.push_back(l.message);
    }
    return out;
  }

  FakeMicrophones mics_;
  std::unique_ptr<MicrophoneChoice> choice_;
  Config config_;
  std::shared_ptr<Dictation> dictation_;
  int told_ = 0;
};

TEST_F(MicrophoneHotPlugTest, FallsBackOncePerAbsenceAndReturnsToTheChoice) {
  EXPECT_EQ(audio_.calls(), std::vector<std::string>{}) << "following the sources opens no stream";
  EXPECT_EQ(record(), kHeadset.name);
  EXPECT_EQ(choice_->notice(), std::nullopt);
  EXPECT_THAT(micLog(), IsEmpty());

  mics_.set({kBuiltIn, kMonitor});  // the headset is unplugged
  EXPECT_EQ(choice_->notice(), std::nullopt) << "nothing to say until a recording needs it";
  // An empty source name means the system default.
  EXPECT_EQ(record(), "") << "the default source";
  EXPECT_EQ(choice_->notice(), "USB Headset is not connected: recording from the default microphone.");
  // Repeated recordings within one absence add no further log line, as the check below shows.
  EXPECT_EQ(record(), "");
  EXPECT_EQ(record(), "");
  EXPECT_THAT(micLog(), ElementsAre(HasSubstr("\"alsa_input.usb-headset\" is not connected")))
      << "told once, not at every recording";
  EXPECT_EQ(config_.microphone, kHeadset.name) << "the stored choice stays";

  const int before = told_;
  mics_.set({kBuiltIn, kHeadset, kMonitor});  // plugged in again
  EXPECT_EQ(choice_->notice(), std::nullopt);
  EXPECT_GT(told_, before) << "the status hears that the notice went";
  EXPECT_EQ(record(), kHeadset.name);

  // Three log lines by now: the first absence, the return, and this second absence.
  mics_.set({kBuiltIn});  // a second absence is news again
  EXPECT_EQ(record(), "");
  EXPECT_EQ(micLog().size(), 3u);
  EXPECT_THAT(micLog()[1], HasSubstr("connected again"));
}

TEST_F(MicrophoneHotPlugTest, NewChoiceOrDefaultDropsTheNotice) {
  mics_.set({kBuiltIn});
  EXPECT_EQ(record(), "");
  ASSERT_TRUE(choice_->notice());
  // Clearing the choice makes the default the choice itself, so nothing is missing and the notice
  // goes.
  config_.microphone = "";
  EXPECT_EQ(record(), "");
  EXPECT_EQ(choice_->notice(), std::nullopt);
  // The built-in microphone is present, so choosing it adds no log line and the count stays at
  // one.
  config_.microphone = kBuiltIn.name;
  EXPECT_EQ(record(), kBuiltIn.name);
  EXPECT_EQ(micLog().size(), 1u);
}

TEST_F(MicrophoneHotPlugTest, BeforeTheFirstListTheChoiceIsTried) {
  FakeMicrophones silent;
  // Held back, the port never delivers a list, so the choice is unknown and passes the requested
  // name through unchanged.
  silent.holdBack(true);
  MicrophoneChoice choice(silent, log_);
  EXPECT_FALSE(choice.known());
  EXPECT_EQ(choice.sourceForRecording("anything"), "anything");
  EXPECT_EQ(choice.notice(), std::nullopt);
}

TEST_F(MicrophoneHotPlugTest, StopsFollowingWhenGone) {
  FakeMicrophones port;
  {
    MicrophoneChoice choice(port, log_);
    EXPECT_TRUE(port.watched());
  }
  // Destroying the choice at the end of the block must stop its watch on the port.
  EXPECT_FALSE(port.watched());
}

TEST(MicrophoneChoice, ListsMicrophonesAndDescribesWhatIsUsed) {
  FakeMicrophones port;
  testing::RecordingSystemLog log;
  port.set({kMonitor, kBuiltIn, kHeadset});
  MicrophoneChoice choice(port, log);
  EXPECT_THAT(choice.microphones(), ElementsAre(kBuiltIn, kHeadset)) << "monitors are not microphones";
  EXPECT_EQ(choice.defaultMicrophone(), kBuiltIn);
  const struct {
    std::vector<Microphone> all;
    std::string chosen;
    std::string expected;
  } cases[] = {
      {{kBuiltIn, kHeadset}, "", "the system default (Built-in Audio)"},
      {{kBuiltIn, kHeadset}, kHeadset.name, "USB Headset"},
      {{kBuiltIn}, kHeadset.name, "the system default (Built-in Audio), since USB Headset is not connected"},
      {{kBuiltIn}, "never.seen", "the system default (Built-in Audio), since never.seen is not connected"},
      // A monitor as the default is no microphone to name.
      {{Microphone{kMonitor.name, kMonitor.description, true, true}}, "", "the system default"},
  };
  for (const auto& c : cases) {
    // The same choice instance follows each new list that the port delivers.
    port.set(c.all);
    EXPECT_EQ(choice.describeUse(c.chosen), c.expected) << c.chosen;
  }
}

}  // namespace
}  // namespace hb::app
