// The PulseAudio capture adapter against a private daemon started by
// scripts/lib/pulse-session.sh (never the user's own sound server), through
// the real recorder and soxr resampler. Tests that need the daemon skip when
// pulseaudio, paplay or sox is missing; the ones about a missing server run
// everywhere.
#include "app/linux/pulse/pulse_audio_input.h"
#include "app/linux/pulse/pulse_microphone_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/dictation/recorder.h"
#include "app/linux/soxr_resampler.h"
#include "app/testing/pulse_session.h"
#include "app/testing/temp_dir.h"
#include "base/unique_fd.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using testing::haveTool;
using testing::PulseSession;
using testing::shellQuote;
using Clock = std::chrono::steady_clock;

std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int16_t> out;
  for (size_t i = 44; i + 1 < wav.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
  }
  return out;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

// What a recording holds: its length, how long it carried sound (10 ms
// windows whose RMS is above a tenth of full scale) and that sound's pitch.
struct Heard {
  double seconds = 0;
  double loudSeconds = 0;
  double frequency = 0;
  // The period (in samples) furthest from the average one: a chunk lost or
  // repeated on the way jumps the phase and makes one period odd.
  double worstPeriodError = 0;
};

Heard analyse(const std::vector<std::int16_t>& s, double rate) {
  Heard h;
  h.seconds = static_cast<double>(s.size()) / rate;
  const size_t window = static_cast<size_t>(rate / 100);
  size_t loudFirst = s.size(), loudLast = 0, loudWindows = 0;
  for (size_t w = 0; w + window <= s.size(); w += window) {
    double sum = 0;
    for (size_t i = w; i < w + window; ++i) sum += static_cast<double>(s[i]) * s[i];
    if (std::sqrt(sum / static_cast<double>(window)) > 3277) {
      ++loudWindows;
      loudFirst = std::min(loudFirst, w);
      loudLast = w + window;
    }
  }
  h.loudSeconds = static_cast<double>(loudWindows * window) / rate;
  if (loudWindows > 2) {
    // Upward crossings with hysteresis, so the resampler's faint ringing
    // around the tone's edges is not counted as periods; the pitch is the
    // number of periods between the first and the last crossing.
    std::vector<size_t> at;
    bool below = false;
    for (size_t i = loudFirst; i < loudLast; ++i) {
      if (s[i] < -2000) below = true;
      if (below && s[i] > 2000) {
        at.push_back(i);
        below = false;
      }
    }
    if (at.size() > 1) {
      const double period = static_cast<double>(at.back() - at.front()) / static_cast<double>(at.size() - 1);
      h.frequency = rate / period;
      for (size_t k = 1; k < at.size(); ++k) {
        h.worstPeriodError = std::max(h.worstPeriodError, std::abs(static_cast<double>(at[k] - at[k - 1]) - period));
      }
    }
  }
  return h;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "sox"}) {
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-packages.sh adds it)";
    }
    ASSERT_TRUE(session_.start()) << "the private pulseaudio daemon did not start";
    tone_ = session_.file("tone.wav");
    ASSERT_EQ(session_.run("hb_pulse_tone " + shellQuote(tone_) + " 1.0 440"), 0);
  }

  PulseAudioInput::Options options() const {
    PulseAudioInput::Options o;
    o.server = session_.server();
    return o;
  }

  // Records while the tone is played into `sink`, and a little after, so the
  // whole tone reaches the capture.
  std::optional<std::vector<std::uint8_t>> recordTone(Recorder& recorder, const std::string& sink = "hb_null") {
    const Status started = recorder.start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
    EXPECT_EQ(session_.run("hb_pulse_play " + shellQuote(tone_) + " " + sink), 0);
    std::this_thread::sleep_for(300ms);
    return recorder.stop();
  }

  PulseSession session_{HB_PULSE_SESSION_SCRIPT};
  std::string tone_;
  SoxrResamplerFactory resamplers_;
};

TEST_F(PulseCapture, TwoRecordingsInARowEachHoldThePlayedTone) {
  PulseAudioInput mic(options());
  const AudioFormat f = mic.inputFormat();
  EXPECT_EQ(f.sampleRate, 48000);
  EXPECT_EQ(f.channels, 2u);
  Recorder recorder(mic, resamplers_, 16000);
  for (int take = 1; take <= 2; ++take) {
    SCOPED_TRACE("recording " + std::to_string(take));
    const auto t0 = Clock::now();
    const auto wav = recordTone(recorder);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(wav.has_value()) << "nothing captured";
    ASSERT_GE(wav->size(), 44u);
    EXPECT_EQ(le32(*wav, 24), 16000u);
    EXPECT_EQ((*wav)[22], 1) << "not mono";
    const Heard h = analyse(samplesOf(*wav), 16000);
    EXPECT_NEAR(h.loudSeconds, 1.0, 0.08) << "the 1 s tone";
    EXPECT_NEAR(h.frequency, 440, 2);
    EXPECT_LT(h.worstPeriodError, 2) << "a jump in the tone's phase";
    // The recording covers the time between start() and stop(), less the
    // first-frame delay and what the server still held at stop().
    EXPECT_LE(h.seconds, elapsed + 0.05);
    EXPECT_GE(h.seconds, elapsed - 0.25);
    const auto latency = mic.lastFirstFrameLatency();
    ASSERT_TRUE(latency.has_value());
    EXPECT_LT(*latency, 500ms);
    EXPECT_FALSE(mic.capturing());
  }
}

TEST_F(PulseCapture, StopRightAfterStartIsCleanAndTheNextRecordingWorks) {
  PulseAudioInput mic(options());
  Recorder recorder(mic, resamplers_, 16000);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(recorder.start().ok());
    const auto t0 = Clock::now();
    recorder.stop();  // absent or a few ms: either is fine, it must just not hang
    EXPECT_LT(Clock::now() - t0, 200ms);
    EXPECT_FALSE(mic.capturing());
  }
  const auto wav = recordTone(recorder);
  ASSERT_TRUE(wav.has_value());
  EXPECT_NEAR(analyse(samplesOf(*wav), 16000).loudSeconds, 1.0, 0.08);
}

TEST_F(PulseCapture, FollowsTheDefaultSourceFromOneRecordingToTheNext) {
  ASSERT_EQ(session_.run("hb_pulse_pactl load-module module-null-sink sink_name=hb_other rate=16000 "
                         "channels=1 >/dev/null"),
            0);
  PulseAudioInput mic(options());
  Recorder recorder(mic, resamplers_, 16000);
  EXPECT_EQ(mic.inputFormat().channels, 2u);

  ASSERT_EQ(session_.run("hb_pulse_pactl set-default-source hb_other.monitor"), 0);
  const AudioFormat other = mic.inputFormat();
  EXPECT_EQ(other.sampleRate, 16000);
  EXPECT_EQ(other.channels, 1u);
  const auto wav = recordTone(recorder, "hb_other");
  ASSERT_TRUE(wav.has_value());
  EXPECT_NEAR(analyse(samplesOf(*wav), 16000).loudSeconds, 1.0, 0.08) << "tone played into the new default";

  ASSERT_EQ(session_.run("hb_pulse_pactl set-default-source hb_null.monitor"), 0);
  EXPECT_EQ(mic.inputFormat().channels, 2u);
}

TEST_F(PulseCapture, NamedSources) {
  struct Case {
    const char* source;
    std::uint32_t channels;
  };
  for (const Case& c : {Case{"hb_null.monitor", 2}, Case{"no_such_source", 0}}) {
    SCOPED_TRACE(c.source);
    PulseAudioInput::Options o = options();
    o.source = c.source;
    PulseAudioInput mic(o);
    EXPECT_EQ(mic.inputFormat().channels, c.channels);
    const Status started = mic.start();
    if (c.channels == 0) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message(), "pulse: source no_such_source: No such entity");
      EXPECT_FALSE(mic.lastFirstFrameLatency().has_value());
    } else {
      EXPECT_TRUE(started.ok());
    }
    mic.stop();
  }
}

TEST_F(PulseCapture, ServerDyingMidRecordingEndsCaptureWithoutHanging) {
  PulseAudioInput mic(options());
  Recorder recorder(mic, resamplers_, 16000);
  ASSERT_TRUE(recorder.start().ok());
  std::this_thread::sleep_for(300ms);
  session_.killDaemon();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(mic.capturing()) << "the stream ended with the server";
  const auto t0 = Clock::now();
  const auto wav = recorder.stop();
  EXPECT_LT(Clock::now() - t0, 200ms);
  ASSERT_TRUE(wav.has_value()) << "what was captured before the server died is kept";
  EXPECT_GT(samplesOf(*wav).size(), 1600u);

  const auto t1 = Clock::now();
  EXPECT_EQ(mic.inputFormat().channels, 0u);
  EXPECT_FALSE(recorder.start().ok());
  EXPECT_LT(Clock::now() - t1, 2500ms);

  // The same server back on the same socket: the adapter connects anew.
  ASSERT_TRUE(session_.start());
  EXPECT_EQ(mic.inputFormat().channels, 2u);
  EXPECT_FALSE(mic.lastError().has_value());
  ASSERT_TRUE(recorder.start().ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recorder.stop().has_value());
}

// A socket that accepts connections but never answers, like a wedged server.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ok_ = fd_.get() >= 0 && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool ok_ = false;
};

// The microphone capability check: a short recording of the default source
// (the null sink's monitor), closed again before the check returns.
TEST_F(PulseCapture, MicrophoneCheckRecordsAndLeavesNoStreamOpen) {
  PulseMicrophoneCheck::Options o;
  o.input = options();
  const auto t0 = Clock::now();
  const CheckResult granted = PulseMicrophoneCheck(o).run();
  EXPECT_TRUE(granted.granted) << granted.reason;
  EXPECT_THAT(granted.reason, ::testing::HasSubstr("recorded from the default source"));
  EXPECT_LT(Clock::now() - t0, 2s);
  // The listing itself must work, or an empty answer would prove nothing.
  EXPECT_EQ(session_.run("out=$(hb_pulse_pactl list short source-outputs) && test -z \"$out\""), 0)
      << "the check left a record stream open";

  // The recheck only looks the source up.
  const CheckResult there = PulseMicrophoneCheck(o).sourceThere();
  EXPECT_TRUE(there.granted) << there.reason;

  o.input.source = "hb_no_such_source";
  const CheckResult missing = PulseMicrophoneCheck(o).run();
  EXPECT_FALSE(missing.granted);
  EXPECT_THAT(missing.reason, ::testing::HasSubstr("hb_no_such_source"));
  const CheckResult gone = PulseMicrophoneCheck(o).sourceThere();
  EXPECT_FALSE(gone.granted);
  EXPECT_THAT(gone.reason, ::testing::HasSubstr("hb_no_such_source"));
}

TEST(PulseNoServer, MicrophoneCheckSaysNoWithTheReasonWithinTheBound) {
  testing::TempDir tmp;
  PulseMicrophoneCheck::Options o;
  o.input.server = "unix:" + tmp.file("dead");
  const auto t0 = Clock::now();
  const CheckResult r = PulseMicrophoneCheck(o).run();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(r.granted);
  EXPECT_EQ(r.reason.rfind("pulse: connect: ", 0), 0u) << r.reason;
}

TEST(PulseNoServer, InputFormatHasNoChannelsAndStartFailsWithinTheBound) {
  testing::TempDir tmp;
  SilentServer silent(tmp.file("silent"));
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* what;
    std::optional<std::string> server;  // absent: from PULSE_SERVER
    std::optional<std::string> env;
    std::chrono::milliseconds bound;  // for each call
  };
  const std::string dead = "unix:" + tmp.file("dead");
  for (const Case& c : {Case{"dead socket", dead, std::nullopt, 300ms},
                        Case{"dead socket from PULSE_SERVER", std::nullopt, dead, 300ms},
                        Case{"silent server", "unix:" + tmp.file("silent"), std::nullopt, 2500ms}}) {
    SCOPED_TRACE(c.what);
    // Set before the adapter starts its thread; libpulse reads it on connect.
    if (c.env) setenv("PULSE_SERVER", c.env->c_str(), 1);
    PulseAudioInput::Options o;
    o.server = c.server;
    PulseAudioInput mic(o);
    SoxrResamplerFactory resamplers;
    Recorder recorder(mic, resamplers, 16000);
    auto t0 = Clock::now();
    EXPECT_EQ(mic.inputFormat().channels, 0u);
    EXPECT_LT(Clock::now() - t0, c.bound) << "inputFormat()";
    EXPECT_EQ(mic.lastError().value_or("").rfind("pulse: connect: ", 0), 0u) << mic.lastError().value_or("");
    t0 = Clock::now();
    const Status adapterStart = mic.start();
    EXPECT_LT(Clock::now() - t0, c.bound) << "start()";
    t0 = Clock::now();
    const Status recorderStart = recorder.start();
    EXPECT_LT(Clock::now() - t0, c.bound) << "Recorder::start()";
    if (c.env) unsetenv("PULSE_SERVER");
    ASSERT_FALSE(adapterStart.ok());
    EXPECT_EQ(adapterStart.error().message().rfind("pulse: connect: ", 0), 0u) << adapterStart.error().message();
    ASSERT_FALSE(recorderStart.ok());
    EXPECT_TRUE(recorderStart.error().is(kRecorderNoInputFormat));
    EXPECT_FALSE(mic.capturing());
  }
}

}  // namespace
}  // namespace hb::app
