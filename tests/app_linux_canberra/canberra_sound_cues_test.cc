// The libcanberra sound cues against a private daemon started by
// scripts/lib/pulse-session.sh (never the user's own sound server), and
// without any sound server at all.
#include "app/linux/canberra/canberra_sound_cues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/testing/pulse_session.h"
#include "app/testing/recording_system_log.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When each cue's `done` came, measured from its play().
class Finishes {
 public:
  SoundCues::Done doneFor(Clock::time_point asked) {
    return [this, asked] {
      std::lock_guard lock(mu_);
      took_.push_back(Clock::now() - asked);
      cv_.notify_all();
    };
  }
  // Waits for `n` finishes; the time each took.
  std::vector<Clock::duration> wait(std::size_t n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return took_.size() >= n; });
    return took_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::duration> took_;
};

TEST(CanberraSoundCues, WithoutASoundServerEveryCueIsSkippedAtOnceAndLoggedOnce) {
  testing::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + dir.file("no-server")).c_str(), 1);
  testing::RecordingSystemLog log;
  Finishes finishes;
  {
    CanberraSoundCues cues(log);
    for (Cue cue : {Cue::start, Cue::stop, Cue::error}) cues.play(cue, finishes.doneFor(Clock::now()));
    cues.play(Cue::stop, {});  // no callback wanted
    const auto took = finishes.wait(3, 5s);
    ASSERT_EQ(took.size(), 3u);
    for (auto t : took) EXPECT_LT(t, 2s);
  }
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_THAT(log.messages()[0], ::testing::StartsWith("sound cues are not played: no sound server"));
  ::unsetenv("PULSE_SERVER");
}

TEST(CanberraSoundCues, CuesPlayThroughTheSoundServerAndReportTheirEnd) {
  if (!testing::haveTool("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
  if (!std::filesystem::exists("/usr/share/sounds/freedesktop/stereo/device-added.oga")) {
    GTEST_SKIP() << "sound-theme-freedesktop is not installed";
  }
  testing::PulseSession session(HB_PULSE_SESSION_SCRIPT);
  ASSERT_TRUE(session.start());
  ::setenv("PULSE_SERVER", session.server().c_str(), 1);
  testing::RecordingSystemLog log;
  Finishes finishes;
  {
    CanberraSoundCues cues(log);
    // The first cue also connects to the server; play() never waits for it.
    const auto asked = Clock::now();
    cues.play(Cue::start, finishes.doneFor(asked));
    EXPECT_LT(Clock::now() - asked, 5ms);
    auto took = finishes.wait(1, 10s);
    ASSERT_EQ(took.size(), 1u);
    // The theme's start cue lasts about 0.22 s: its end is reported once it has sounded.
    EXPECT_GE(took[0], 200ms);
    EXPECT_LT(took[0], 3s);
    cues.play(Cue::error, finishes.doneFor(Clock::now()));
    took = finishes.wait(2, 10s);
    ASSERT_EQ(took.size(), 2u);
    EXPECT_GE(took[1], 400ms) << "the error cue (about 0.5 s) is another sound";
  }
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace hb::app
