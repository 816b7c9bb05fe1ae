#include "app/core/dictation/dictation.h"

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/core/dictation/silence_trim.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

using S = DictationState;

// Answers with a set verdict and records the length of each recording it was
// asked about.
class FakeSpeechDetector final : public SpeechDetector {
 public:
  SpeechVerdict verdict;
  std::vector<std::size_t> asked;
  SpeechVerdict detect(std::span<const std::int16_t> samples) override {
    asked.push_back(samples.size());
    return verdict;
  }
};

class DictationTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    setEndpoint(50123);
    config_.serverMode = ServerMode::local();
    dictation_ = Dictation::create(Dictation::Env{loop_, background_, http_, log_, clock_, audio_, resamplers_, paster_,
                                                  [this] { return config_; }, endpoint_});
    dictation_->setOnStateChange([this](const S& s) { seen_.push_back(describe(s)); });
  }

  void setEndpoint(int port) {
    base_ = "http://127.0.0.1:" + std::to_string(port);
    endpoint_ = dir_.write("endpoint", "local=127.0.0.1:" + std::to_string(port) + "\n");
  }
  // A whisper.cpp server at base_ that answers `text`.
  void serveWhisper(const std::string& text) {
    http_.route("GET", base_ + "/", 200, "whisper.cpp server, POST /inference");
    http_.route("POST", base_ + "/inference", 200, R"({"text": ")" + text + R"("})");
  }
  void speak() { ASSERT_TRUE(audio_.deliver(std::vector<float>(2 * 4800, 0.25f))); }
  // One press-speak-release with the background task and its hops run to the end.
  void dictate(bool withAudio = true) {
    dictation_->beginRecord();
    if (withAudio) speak();
    dictation_->endRecord();
    finish();
  }
  void finish() {
    background_.runAll();
    loop_.runPending();
  }
  std::vector<std::string> seen() {
    auto out = seen_;
    seen_.clear();
    return out;
  }
  std::vector<std::string> requests() {
    auto out = http_.log();
    http_.clearRequests();
    return out;
  }
  std::vector<std::string> resolutionOf(const std::string& b) {
    return {"GET " + b + "/api/v1/models", "GET " + b + "/api/v1/models", "GET " + b + "/v1/models",
            "GET " + b + "/v1/models", "GET " + b + "/"};
  }

  TempDir dir_;
  std::string base_, endpoint_;
  Config config_;
  std::shared_ptr<Dictation> dictation_;
  std::vector<std::string> seen_;
};

// The fixture with the finished dictations collected, the server's work
// taking 700 ms on the fake clock, and a fixed wall clock.
class DictationRecordTest : public DictationTest {
 protected:
  void SetUp() override {
    setEndpoint(50123);
    config_.serverMode = ServerMode::local();
    Dictation::Env env{
        loop_, background_, http_, log_, clock_, audio_, resamplers_, paster_, [this] { return config_; }, endpoint_};
    env.onFinished = [this](const DictationRecord& r) { records_.push_back(r); };
    env.wallClockUs = [] { return std::int64_t{1'800'000'000'000'250}; };
    dictation_ = Dictation::create(std::move(env));
  }
  void serveSlowly(const std::string& text) {
    http_.route("GET", base_ + "/", 200, "whisper.cpp server, POST /inference");
    http_.routeHandler("POST", base_ + "/inference", [this, text](const HttpRequest& req) {
      bodies_.push_back(req.body);
      clock_.advance(milliseconds(700));
      return Result<HttpResponse>(HttpResponse{200, R"({"text": ")" + text + R"("})"});
    });
  }
  std::vector<DictationRecord> records_;
  std::vector<std::string> bodies_;
};

TEST_F(DictationRecordTest, PastedDictationRecordsEveryStage) {
  serveSlowly("hello world");
  config_.vocabulary = "Kubernetes\nZoë";
  dictation_->beginRecord();
  clock_.advance(milliseconds(30));
  speak();
  dictation_->endRecord();
  finish();
  ASSERT_EQ(records_.size(), 1u);
  const DictationRecord& r = records_[0];
  EXPECT_EQ(r.outcome, DictationRecord::Outcome::pasted);
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.timeMs, 1'800'000'000'000);
  EXPECT_EQ(r.timeUs, 1'800'000'000'000'250);
  EXPECT_EQ(r.serverName, "This computer");
  EXPECT_EQ(r.serverAddress, base_ + "/inference");
  EXPECT_DOUBLE_EQ(r.audioSeconds, 0.1);
  ASSERT_TRUE(r.stages.firstFrame && r.stages.capture && r.stages.encode && r.stages.resolve && r.stages.exchange &&
              r.stages.paste);
  EXPECT_EQ(*r.stages.firstFrame, milliseconds(30));
  EXPECT_EQ(r.stages.held, milliseconds(30));
  EXPECT_EQ(*r.stages.exchange, milliseconds(700));
  EXPECT_EQ(*r.stages.paste, Paster::kSettleDelay) << "the paste waits for the clipboard to settle";
  EXPECT_EQ(r.stages.total, milliseconds(750));
  EXPECT_THAT(log_.messages(), ::testing::Contains(::testing::StartsWith(
                                   "dictation done: outcome=pasted server=" + base_ + "/inference audio=0.10s")));
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_THAT(bodies_[0], ::testing::HasSubstr("name=\"prompt\"\r\n\r\nKubernetes, Zoë\r\n"));

  // The second one reuses the resolution: no resolve stage.
  dictate();
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_FALSE(records_[1].stages.resolve.has_value());
}

TEST_F(DictationRecordTest, EveryWayOfEndingLeavesARecord) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool withAudio;
    DictationRecord::Outcome outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty answer", [this] { serveSlowly(""); }, true, DictationRecord::Outcome::empty, ""},
      {"no audio", [] {}, false, DictationRecord::Outcome::failed, "No audio captured"},
      {"no server", [this] { config_.serverMode = ServerMode::unconfigured(); }, true, DictationRecord::Outcome::failed,
       "No server configured"},
      {"unreachable", [this] { http_.clearRoutes(); }, true, DictationRecord::Outcome::failed,
       "Couldn't reach server at " + base_},
  };
  for (const Case& c : cases) {
    records_.clear();
    config_.serverMode = ServerMode::local();
    dictation_->invalidateCache();
    c.arrange();
    dictate(c.withAudio);
    ASSERT_EQ(records_.size(), 1u) << c.name;
    EXPECT_EQ(records_[0].outcome, c.outcome) << c.name;
    EXPECT_EQ(records_[0].error, c.error) << c.name;
    EXPECT_TRUE(records_[0].text.empty()) << c.name;
    loop_.advance(milliseconds(5000));
  }
}

TEST_F(DictationTest, DictationPastesTheCleanedText) {
  serveWhisper(" hello [BLANK_AUDIO] world ");
  config_.language = "de";
  dictation_->beginRecord();
  EXPECT_EQ(dictation_->state(), S::recording());
  EXPECT_EQ(keys_.prepares(), 1) << "the injector gets the whole recording to get ready";
  EXPECT_THAT(seen(), IsEmpty()) << "callbacks are queued, never called inline";
  loop_.runPending();
  EXPECT_THAT(seen(), ElementsAre("recording"));

  speak();
  dictation_->endRecord();
  EXPECT_EQ(dictation_->state(), S::transcribing());
  EXPECT_TRUE(http_.log().empty()) << "the exchange runs on the background task";
  background_.runAll();
  EXPECT_EQ(dictation_->state(), S::transcribing()) << "state changes hop to the main loop";
  loop_.runPending();
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_THAT(seen(), ElementsAre("transcribing", "idle"));
  EXPECT_THAT(keys_.clipboardAtPost(), ElementsAre(std::optional<std::string>("hello world")));

  auto expected = resolutionOf(base_);
  expected.push_back("POST " + base_ + "/inference");
  EXPECT_EQ(requests(), expected);
  EXPECT_EQ(http_.requests().size(), 0u);
  EXPECT_EQ(dictation_->cached(), (ResolvedServer{ServerFlavor::whispercpp, base_ + "/inference", std::nullopt}));
  EXPECT_EQ(dictation_->cachedFor(), base_);
  EXPECT_THAT(log_.messages().front(), ::testing::HasSubstr("wavBytes=3244 lang=de"));
}

TEST_F(DictationTest, SecondDictationToTheSameBaseResolvesNoMore) {
  serveWhisper("one");
  dictate();
  EXPECT_EQ(requests().size(), 6u);
  dictate();
  EXPECT_THAT(requests(), ElementsAre("POST " + base_ + "/inference"));
  EXPECT_EQ(dictation_->state(), S::idle());

  // The daemon restarted on another port: the new base URL is resolved.
  setEndpoint(50999);
  serveWhisper("two");
  dictate();
  auto expected = resolutionOf(base_);
  expected.push_back("POST " + base_ + "/inference");
  EXPECT_EQ(requests(), expected);
}

// The restore used to run on the shared worker, where it waited behind the
// next recording's transcription while the dictated text stayed on the clipboard.
TEST_F(DictationTest, ClipboardIsRestoredOnTheMainLoopWhileATranscriptionWaitsOnTheWorker) {
  serveWhisper("hello");
  const PasteboardItem mine{{Pasteboard::kPlainText, testing::toBytes("mine")}};
  pasteboard_.setItems({mine});
  dictate();
  EXPECT_EQ(pasteboard_.plainText(), "hello");
  EXPECT_EQ(primary_.plainText(), "hello");
  dictation_->beginRecord();
  speak();
  dictation_->endRecord();
  ASSERT_EQ(background_.pending(), 1u);  // the next transcription, not run
  pasteboard_.simulateFetch();
  loop_.advance(Paster::kRestoreDelay);
  EXPECT_EQ(pasteboard_.items(), std::vector<PasteboardItem>{mine});
  EXPECT_TRUE(primary_.items().empty());
  EXPECT_EQ(background_.pending(), 1u);
}

TEST_F(DictationTest, NoAudioIsAnErrorForTwoSeconds) {
  serveWhisper("x");
  dictate(/*withAudio=*/false);
  EXPECT_EQ(dictation_->state(), S::error("No audio captured"));
  EXPECT_THAT(requests(), IsEmpty());
  loop_.advance(milliseconds(1999));
  EXPECT_EQ(dictation_->state(), S::error("No audio captured"));
  loop_.advance(milliseconds(1));
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_THAT(seen(), ElementsAre("recording", "transcribing", "error(\"No audio captured\")", "idle"));
}

// A recording of 2 s whose 16 kHz sample k has the value k * 32767 / 40000
// (48 kHz stereo in, every third frame kept by the fake resampler), so the
// first sample of what is sent tells where the trimmed part began.
class SpeechGateTest : public DictationTest {
 protected:
  static constexpr std::size_t kSamples = 32000;
  void SetUp() override {
    DictationTest::SetUp();
    dictation_ = Dictation::create(Dictation::Env{loop_,
                                                  background_,
                                                  http_,
                                                  log_,
                                                  clock_,
                                                  audio_,
                                                  resamplers_,
                                                  paster_,
                                                  [this] { return config_; },
                                                  endpoint_,
                                                  {},
                                                  nullptr,
                                                  &speech_});
    dictation_->setOnStateChange([this](const S& s) { seen_.push_back(describe(s)); });
  }
  void dictateRamp() {
    dictation_->beginRecord();
    std::vector<float> frames(2 * 3 * kSamples);
    for (std::size_t k = 0; k < kSamples; ++k) {
      for (std::size_t i = 3 * k; i < 3 * k + 3; ++i)
        frames[2 * i] = frames[2 * i + 1] = static_cast<float>(static_cast<double>(k) / 40000.0);
    }
    ASSERT_TRUE(audio_.deliver(frames));
    dictation_->endRecord();
    finish();
  }
  // The samples count and the first sample of the WAV sent to the server.
  std::pair<std::size_t, std::int16_t> sentWav() {
    for (const auto& r : http_.requests()) {
      if (r.method != "POST") continue;
      const auto at = r.body.find("RIFF");
      if (at == std::string::npos || r.body.size() < at + 46) return {0, 0};
      std::uint32_t dataBytes = 0;
      for (int b = 3; b >= 0; --b) dataBytes = dataBytes << 8 | static_cast<std::uint8_t>(r.body[at + 40 + b]);
      const auto lo = static_cast<std::uint8_t>(r.body[at + 44]), hi = static_cast<std::uint8_t>(r.body[at + 45]);
      return {dataBytes / 2, static_cast<std::int16_t>(hi << 8 | lo)};
    }
    return {0, 0};
  }
  static std::int16_t rampAt(std::size_t k) {
    return static_cast<std::int16_t>(std::lround(static_cast<double>(k) / 40000.0 * 32767.0));
  }
  FakeSpeechDetector speech_;
};

// Whisper models answer silence with invented text: a recording the detector
// finds no speech in must never reach the server nor the clipboard.
TEST_F(SpeechGateTest, RecordingWithoutSpeechSendsNothingAndSaysSo) {
  serveWhisper("Thank you.");
  const PasteboardItem mine{{Pasteboard::kPlainText, testing::toBytes("mine")}};
  pasteboard_.setItems({mine});
  speech_.verdict = {};
  dictateRamp();
  EXPECT_THAT(speech_.asked, ElementsAre(kSamples)) << "the whole recording is looked at";
  EXPECT_EQ(dictation_->state(), S::error("No speech detected"));
  EXPECT_EQ(background_.pending(), 0u);
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_THAT(log_.messages(), ElementsAre("no speech in 2.00s of audio: nothing sent",
                                           ::testing::StartsWith("dictation done: outcome=silence audio=2.00s")));
  loop_.advance(milliseconds(2000));
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_THAT(seen(), ElementsAre("recording", "error(\"No speech detected\")", "idle"));
  EXPECT_EQ(pasteboard_.items(), std::vector<PasteboardItem>{mine});
  EXPECT_TRUE(primary_.items().empty());
  EXPECT_TRUE(keys_.strokes().empty());

  // The gate does not stick: the next recording with speech is sent.
  speech_.verdict = {true, 0, kSamples};
  dictateRamp();
  EXPECT_EQ(requests().size(), 6u);
  EXPECT_EQ(pasteboard_.plainText(), "Thank you.");
}

TEST_F(SpeechGateTest, SilenceAroundSpeechIsTrimmedToAMargin) {
  serveWhisper("hello");
  constexpr std::size_t kMargin = kTrimMarginSamples;
  struct Case {
    std::size_t begin, end;    // the voiced range the detector reports
    std::size_t first, count;  // the part of the recording sent
  };
  const Case cases[] = {
      {16000, 17600, 16000 - kMargin, 1600 + 2 * kMargin},                  // speech in the middle
      {1000, 8000, 0, 8000 + kMargin},                                      // speech right after the press
      {20000, kSamples - 10, 20000 - kMargin, kSamples - 20000 + kMargin},  // speech up to the release
      {0, kSamples, 0, kSamples},                                           // speech throughout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.begin << "-" << c.end);
    http_.clearRequests();
    speech_.verdict = {true, c.begin, c.end};
    dictateRamp();
    const auto [count, first] = sentWav();
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(first, rampAt(c.first));
    EXPECT_EQ(dictation_->state(), S::idle());
  }
}

// Records the cues played and keeps their `done` callbacks for the test to call.
class FakeSoundCues final : public SoundCues {
 public:
  std::vector<std::string> played;
  std::vector<Done> pending;
  void play(Cue cue, Done done) override {
    played.emplace_back(cue == Cue::start ? "start" : cue == Cue::stop ? "stop" : "error");
    if (done) pending.push_back(std::move(done));
  }
};

class SoundCueTest : public DictationTest {
 protected:
  void SetUp() override {
    DictationTest::SetUp();
    Dictation::Env env{
        loop_, background_, http_, log_, clock_, audio_, resamplers_, paster_, [this] { return config_; }, endpoint_};
    env.cues = &cues_;
    dictation_ = Dictation::create(std::move(env));
  }
  // `ms` of audio at 48 kHz stereo, every sample `value` (1/3 as many 16 kHz samples).
  void sound(std::size_t ms, float value) { ASSERT_TRUE(audio_.deliver(std::vector<float>(2 * 48 * ms, value))); }
  // The 16-bit samples of the WAV sent, from the inference request.
  std::vector<std::int16_t> sentSamples() {
    for (const auto& r : http_.requests()) {
      const auto at = r.body.find("RIFF");
      if (r.method != "POST" || at == std::string::npos) continue;
      const auto end = r.body.find("\r\n--", at);
      std::vector<std::int16_t> out;
      for (std::size_t i = at + 44; i + 1 < end; i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(r.body[i + 1]) << 8 |
                                                static_cast<std::uint8_t>(r.body[i])));
      return out;
    }
    return {};
  }
  FakeSoundCues cues_;
};

// The start cue sounds through the speakers while the microphone already
// captures; none of it may reach the server, and what follows must.
TEST_F(SoundCueTest, StartCueIsLeftOutOfTheRecordingAndStopCueFollowsTheRelease) {
  serveWhisper("hello");
  dictation_->beginRecord();
  EXPECT_THAT(cues_.played, ElementsAre("start"));
  EXPECT_EQ(audio_.calls().back(), "start") << "capture starts at the press, not after the cue";
  sound(300, 0.5f);  // the cue, heard by the microphone
  ASSERT_EQ(cues_.pending.size(), 1u);
  std::thread([done = cues_.pending[0]] { done(); }).join();  // reported on another thread
  sound(50, 0.5f);                                            // still on its way when the cue ended
  loop_.runPending();                                         // the release hops to the main loop
  sound(100, 0.25f);                                          // the tail: 1600 samples still left out
  sound(100, -0.25f);                                         // speech
  dictation_->endRecord();
  EXPECT_THAT(cues_.played, ElementsAre("start", "stop"));
  finish();
  const std::vector<std::int16_t> sent = sentSamples();
  EXPECT_EQ(sent, std::vector<std::int16_t>(1600, -8192));
  EXPECT_THAT(cues_.played, ElementsAre("start", "stop")) << "no error cue on success";
}

TEST_F(SoundCueTest, CuesFollowTheSwitchTheHoldLimitAndFailures) {
  serveWhisper("hello");
  // The cue's end is never reported: after the limit the recording goes on.
  dictation_->beginRecord();
  sound(100, 0.5f);
  loop_.advance(Dictation::kCueHoldLimit);
  sound(200, 0.25f);
  dictation_->endRecord();
  finish();
  EXPECT_EQ(sentSamples(), std::vector<std::int16_t>(3200 - Dictation::kCueTailSamples, 8192));
  // A late report of the first cue's end does not touch the next recording.
  http_.clearRequests();
  dictation_->beginRecord();
  cues_.pending.front()();
  loop_.runPending();
  sound(200, 0.25f);
  dictation_->endRecord();
  finish();
  EXPECT_THAT(sentSamples(), IsEmpty()) << "all of it within the second cue";
  EXPECT_EQ(dictation_->state(), S::error("No audio captured"));
  EXPECT_THAT(cues_.played, ElementsAre("start", "stop", "start", "stop", "error"));

  // A failure to start the microphone sounds the error cue, and no start cue.
  cues_.played.clear();
  loop_.advance(Dictation::kErrorFlash);
  audio_.failNextStart(Error("engine refused"));
  dictation_->beginRecord();
  EXPECT_THAT(cues_.played, ElementsAre("error"));

  // Switched off: no cue at all, and nothing is left out.
  cues_.played.clear();
  config_.soundCues = false;
  loop_.advance(Dictation::kErrorFlash);
  http_.clearRequests();
  dictation_->beginRecord();
  sound(200, 0.25f);
  dictation_->endRecord();
  finish();
  EXPECT_EQ(sentSamples().size(), 3200u);
  config_.serverMode = ServerMode::unconfigured();
  dictate();
  EXPECT_EQ(dictation_->state().kase, S::Case::unreachable);
  EXPECT_THAT(cues_.played, IsEmpty());
}

TEST_F(DictationTest, UnconfiguredIsUnreachableForFiveSecondsWithoutRequests) {
  config_.serverMode = ServerMode::unconfigured();
  dictate();
  EXPECT_EQ(dictation_->state(), S::unreachable("No server configured"));
  loop_.advance(milliseconds(4999));
  EXPECT_EQ(dictation_->state(), S::unreachable("No server configured"));
  loop_.advance(milliseconds(1));
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_TRUE(pasteboard_.log().empty());
}

TEST_F(DictationTest, ServerThatStopsAnswering) {
  serveWhisper("fine");
  dictate();
  EXPECT_EQ(requests().size(), 6u);

  http_.clearRoutes();  // every request is now refused
  dictate();
  EXPECT_THAT(requests(), ElementsAre("POST " + base_ + "/inference"));
  EXPECT_EQ(dictation_->state(), S::error("POST " + base_ + "/inference: could not connect to the server"));
  EXPECT_EQ(dictation_->cached(), std::nullopt);
  EXPECT_EQ(dictation_->cachedFor(), std::nullopt);

  loop_.advance(milliseconds(2000));
  EXPECT_EQ(dictation_->state(), S::idle());
  dictate();
  EXPECT_EQ(requests(), resolutionOf(base_));
  EXPECT_EQ(dictation_->state(), S::unreachable("Couldn't reach server at " + base_));
  // The failed resolution is remembered for the base URL, and tried again next time.
  EXPECT_EQ(dictation_->cachedFor(), base_);
  EXPECT_EQ(dictation_->cached(), std::nullopt);
  loop_.advance(milliseconds(5000));
  serveWhisper("back");
  dictate();
  EXPECT_EQ(requests().size(), 6u);
  EXPECT_EQ(dictation_->state(), S::idle());
}

TEST_F(DictationTest, ExchangeFailureUsesTheGenericDescription) {
  http_.route("POST", base_ + "/inference", 500, "boom");
  http_.route("GET", base_ + "/", 200, "whisper.cpp /inference");
  dictate();
  EXPECT_EQ(dictation_->state(), S::error("The operation couldn't be completed. (TranscriberError error 0.)"));
  EXPECT_THAT(log_.messages(), ::testing::Contains("transcribe failed after 0.00s: HTTP 500 body=boom"));
}

TEST_F(DictationTest, EmptyTextEndsIdleWithoutTouchingTheClipboard) {
  serveWhisper(" [BLANK_AUDIO] ");
  dictate();
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_THAT(seen(), ElementsAre("recording", "transcribing", "idle"));
  EXPECT_TRUE(pasteboard_.log().empty());
  EXPECT_TRUE(keys_.strokes().empty());
}

TEST_F(DictationTest, RecorderErrorDuringAnUnreachableFlash) {
  config_.serverMode = ServerMode::unconfigured();
  dictate();  // unreachable at t=0, its timer due at t=5 s
  ASSERT_EQ(dictation_->state().kase, S::Case::unreachable);
  loop_.advance(milliseconds(4000));
  audio_.failNextStart(Error("engine refused"));
  dictation_->beginRecord();  // error at t=4 s, its timer due at t=6 s
  EXPECT_EQ(dictation_->state(), S::error("engine refused"));
  loop_.advance(milliseconds(1000));
  EXPECT_EQ(dictation_->state(), S::error("engine refused")) << "the 5 s timer finds error";
  loop_.advance(milliseconds(1000));
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_THAT(seen(), ElementsAre("recording", "transcribing", "unreachable(\"No server configured\")",
                                  "error(\"engine refused\")", "idle"));
}

TEST_F(DictationTest, SameStateTwiceNotifiesOnceAndTheCallbackOfTheMomentIsUsed) {
  audio_.setFormat({0, 0});
  dictation_->beginRecord();
  const S denied = S::error("No input audio format available \u2014 microphone permission may be denied.");
  EXPECT_EQ(dictation_->state(), denied);
  std::vector<std::string> later;
  dictation_->setOnStateChange([&](const S& s) { later.push_back(describe(s)); });
  dictation_->beginRecord();  // the same error again: no change, no callback
  loop_.runPending();
  EXPECT_EQ(seen().size(), 1u) << "queued with the callback set at the time of the change";
  EXPECT_THAT(later, IsEmpty());
  // Both flashes were armed; the first one returns to idle, the second finds idle.
  loop_.advance(milliseconds(2000));
  EXPECT_THAT(later, ElementsAre("idle"));
}

TEST_F(DictationTest, HotkeyEventsOutOfTurnAreIgnored) {
  serveWhisper("x");
  dictation_->endRecord();  // not recording
  EXPECT_EQ(dictation_->state(), S::idle());
  EXPECT_EQ(background_.pending(), 0u);
  dictation_->beginRecord();
  dictation_->beginRecord();  // already recording: the tap is installed once
  EXPECT_EQ(audio_.tapsInstalled(), 1);
  speak();
  dictation_->endRecord();
  dictation_->beginRecord();  // transcribing
  dictation_->endRecord();
  EXPECT_EQ(dictation_->state(), S::transcribing());
  EXPECT_EQ(background_.pending(), 1u);
  finish();
  EXPECT_EQ(dictation_->state(), S::idle());
}

TEST_F(DictationTest, InvalidateCacheDropsTheResolutionAndLeavesErrorStates) {
  serveWhisper("x");
  dictate();
  ASSERT_TRUE(dictation_->cached().has_value());
  dictation_->invalidateCache();
  EXPECT_EQ(dictation_->cached(), std::nullopt);
  EXPECT_EQ(dictation_->cachedFor(), std::nullopt);
  requests();
  dictate();
  EXPECT_EQ(requests().size(), 6u);

  dictate(/*withAudio=*/false);
  ASSERT_EQ(dictation_->state().kase, S::Case::error);
  dictation_->invalidateCache();
  EXPECT_EQ(dictation_->state(), S::idle());
  loop_.advance(milliseconds(2000));
  EXPECT_EQ(dictation_->state(), S::idle());
}

TEST_F(DictationTest, NothingHappensOnceTheControllerIsGone) {
  serveWhisper("late text");
  dictation_->beginRecord();
  speak();
  dictation_->endRecord();
  std::weak_ptr<Dictation> weak = dictation_;
  dictation_.reset();
  EXPECT_TRUE(weak.expired());
  finish();  // the background task finds no controller
  EXPECT_THAT(http_.log(), IsEmpty());
  loop_.advance(milliseconds(10000));
  EXPECT_TRUE(pasteboard_.log().empty());
}

TEST_F(DictationTest, QueuedWorkIsDroppedWhenTheControllerGoesMidway) {
  serveWhisper("late text");
  dictate(/*withAudio=*/false);  // error, flash armed
  dictation_->beginRecord();
  speak();
  dictation_->endRecord();
  background_.runAll();  // the paste hop is queued on the main loop
  seen_.clear();
  dictation_.reset();
  loop_.advance(milliseconds(10000));
  EXPECT_TRUE(pasteboard_.log().empty());
  EXPECT_THAT(seen_, IsEmpty());
}

}  // namespace
}  // namespace hb::app
