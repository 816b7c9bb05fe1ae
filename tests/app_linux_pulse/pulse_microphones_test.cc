// The source list adapter, and the capture adapter's named sources, against a
// private pulseaudio daemon (scripts/lib/pulse-session.sh, never the user's
// own sound server). Two "microphones" are remapped from the monitors of two
// null sinks, so they are real sources and not monitors; a tone played into
// one sink is heard by its microphone only. Skips when pulseaudio, pactl,
// paplay or sox is missing.
#include "app/linux/pulse/pulse_microphones.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/blocking_main_loop.h"
#include "app/linux/pulse/pulse_audio_input.h"
#include "app/testing/pulse_session.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using testing::haveTool;
using testing::PulseSession;
using testing::shellQuote;
using Clock = std::chrono::steady_clock;

// Returns a pointer into `all`, or null when no entry has that name; with duplicate names the
// first wins, and the pointer lives only as long as `all` does.
const Microphone* find(const std::vector<Microphone>& all, const std::string& name) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Microphone& m) { return m.name == name; });
  return it == all.end() ? nullptr : &*it;
}

// Each test gets its own private daemon with two extra null sinks. `lists_` keeps every list a
// watcher delivered, oldest first, so the tests can check both the latest list and how many came.
class PulseMicrophonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "sox"}) {
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-packages.sh adds it)";
    }
    ASSERT_TRUE(session_.start()) << "the private pulseaudio daemon did not start";
    options_.server = session_.server();
    for (const char* sink : {"hb_sink_a", "hb_sink_b"}) {
      ASSERT_EQ(
          session_.run(std::string("hb_pulse_pactl load-module module-null-sink sink_name=") + sink + " >/dev/null"),
          0);
    }
  }
  // Loads a microphone remapped from `sink`'s monitor; returns the module's index.
  std::string plug(const std::string& name, const std::string& sink, const std::string& description) {
    // pactl prints the new module's index, which goes into a file in the session and is read back
    // as its first line. If the load fails, the EXPECT records it and the returned index is empty.
    const std::string out = session_.file(("module-" + name).c_str());
    EXPECT_EQ(session_.run("hb_pulse_pactl load-module module-remap-source source_name=" + name + " master=" + sink +
                           ".monitor source_properties=device.description=" + description + " > " + shellQuote(out)),
              0);
    std::ifstream in(out);
    std::string index;
    std::getline(in, index);
    return index;
  }
  // Runs the loop until a delivered list satisfies `want` (or 5 s pass).
  template <class Pred>
  bool delivered(Pred want) {
    // Only the newest list is checked, so an earlier list that matched but has since been replaced
    // does not count. The loop runs in 20 ms slices, and watcher callbacks fire only inside
    // `runFor` on this thread.
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (!lists_.empty() && want(lists_.back())) return true;
      loop_.runFor(20ms);
    }
    return false;
  }

  PulseSession session_{HB_PULSE_SESSION_SCRIPT};
  PulseMicrophones::Options options_;
  BlockingMainLoop loop_;
  // Filled only from the watcher callbacks below, which run inside `loop_.runFor`, so no lock is
  // needed.
  std::vector<std::vector<Microphone>> lists_;
};

TEST_F(PulseMicrophonesTest, ListsSourcesWithDescriptionsDefaultAndMonitors) {
  plug("hb_mic_a", "hb_sink_a", "MicA");
  plug("hb_mic_b", "hb_sink_b", "MicB");
  ASSERT_EQ(session_.run("hb_pulse_pactl set-default-source hb_mic_b"), 0);
  PulseMicrophones mics(loop_, options_);
  const auto all = mics.list();
  ASSERT_TRUE(all.ok()) << all.error().message();
  const Microphone* a = find(*all, "hb_mic_a");
  const Microphone* b = find(*all, "hb_mic_b");
  const Microphone* monitor = find(*all, "hb_sink_a.monitor");
  ASSERT_TRUE(a && b && monitor);
  // The remapped sources are real sources, so their last flag (monitor) is false; only hb_mic_b,
  // made the default above, has the third flag set.
  EXPECT_EQ(*a, (Microphone{"hb_mic_a", "MicA", false, false}));
  EXPECT_EQ(*b, (Microphone{"hb_mic_b", "MicB", true, false}));
  EXPECT_TRUE(monitor->monitor);
  // Exactly one entry may be the default, so the flag is not also set on a monitor or on a
  // remapped twin.
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const Microphone& m) { return m.isDefault; }), 1);
}

TEST_F(PulseMicrophonesTest, WatchFollowsPlugUnplugAndTheDefaultWithoutPolling) {
  PulseMicrophones mics(loop_, options_);
  const auto t0 = Clock::now();
  // The callback only stores each list; all checks happen afterwards in `delivered`.
  mics.watch([this](std::vector<Microphone> all) { lists_.push_back(std::move(all)); });
  EXPECT_LT(Clock::now() - t0, 100ms) << "watch() never waits for the server";
  ASSERT_TRUE(delivered([](const auto& l) { return find(l, "hb_null.monitor") != nullptr; })) << "the first list";
  // With no change on the server, the size must stay the same across 300 ms. A watcher that
  // re-listed on a timer would add lists here.
  const std::size_t before = lists_.size();
  loop_.runFor(300ms);
  EXPECT_EQ(lists_.size(), before) << "nothing changed, nothing delivered: no polling";

  // The module index is kept so that unloading it later unplugs exactly this microphone.
  const std::string module = plug("hb_mic_a", "hb_sink_a", "MicA");
  ASSERT_TRUE(delivered([](const auto& l) { return find(l, "hb_mic_a") != nullptr; })) << "plugged in";
  ASSERT_EQ(session_.run("hb_pulse_pactl set-default-source hb_mic_a"), 0);
  ASSERT_TRUE(delivered([](const auto& l) {
    const Microphone* m = find(l, "hb_mic_a");
    return m && m->isDefault;
  })) << "the new default";
  ASSERT_EQ(session_.run("hb_pulse_pactl unload-module " + module), 0);
  ASSERT_TRUE(delivered([](const auto& l) { return find(l, "hb_mic_a") == nullptr; })) << "unplugged";

  // A replaced or stopped watcher hears nothing more.
  mics.watch(nullptr);
  // Cleared after the watcher was removed, so any list that shows up from now on could only come
  // from a callback that should no longer exist.
  lists_.clear();
  plug("hb_mic_b", "hb_sink_b", "MicB");
  loop_.runFor(500ms);
  EXPECT_TRUE(lists_.empty());
}

TEST_F(PulseMicrophonesTest, TheChosenSourceIsRecordedAndTheOtherIsNot) {
  plug("hb_mic_a", "hb_sink_a", "MicA");
  plug("hb_mic_b", "hb_sink_b", "MicB");
  const std::string tone = session_.file("tone.wav");
  ASSERT_EQ(session_.run("hb_pulse_tone " + shellQuote(tone) + " 0.5 440"), 0);
  PulseAudioInput::Options o;
  o.server = session_.server();
  PulseAudioInput input(o);
  // Holds the largest absolute float sample seen since the last reset to 0; full scale is 1.0. A
  // played tone should exceed 0.3, while silence stays below 0.01.
  std::atomic<float> peak{0};
  input.installTap(0, [&](const AudioBuffer& b) {
    for (float s : b.samples) peak = std::max(peak.load(), std::abs(s));
  });
  // Each microphone in turn, the tone played into each sink in turn.
  for (const char* chosen : {"hb_mic_a", "hb_mic_b"}) {
    // Set before `start()`, so every start in the inner loop records from the chosen microphone.
    input.setSource(chosen);
    for (const char* sink : {"hb_sink_a", "hb_sink_b"}) {
      SCOPED_TRACE(std::string(chosen) + " while playing into " + sink);
      peak = 0;
      ASSERT_TRUE(input.start().ok());
      ASSERT_EQ(session_.run("hb_pulse_play " + shellQuote(tone) + " " + sink), 0);
      // After paplay returns, this gives the end of the tone time to reach the tap before the
      // stream closes.
      std::this_thread::sleep_for(200ms);
      input.stop();
      // The names pair up by their last letter: hb_mic_a with hb_sink_a ('a' == 'a') is its own
      // sink, while hb_mic_a with hb_sink_b ('a' != 'b') is not.
      const bool own = std::string(chosen).back() == std::string(sink).back();
      if (own) {
        EXPECT_GT(peak.load(), 0.3f);
      } else {
        EXPECT_LT(peak.load(), 0.01f);
      }
    }
  }
  input.removeTap();
}

// The socket path does not exist, so every connect fails. `list()` must give up within the 500 ms
// timeout, well under 1 s. During the 400 ms run, the 100 ms reconnect interval allows a few more
// attempts, none of which may deliver a list.
TEST(PulseMicrophonesNoServer, ListFailsWithinTheBoundAndWatchDeliversNothing) {
  testing::TempDir dir;
  PulseMicrophones::Options o;
  o.server = "unix:" + dir.file("no-such-socket");
  o.timeout = 500ms;
  o.reconnect = 100ms;
  BlockingMainLoop loop;
  PulseMicrophones mics(loop, o);
  const auto t0 = Clock::now();
  const auto all = mics.list();
  ASSERT_FALSE(all.ok());
  EXPECT_THAT(all.error().message(), ::testing::StartsWith("pulse: connect: "));
  EXPECT_LT(Clock::now() - t0, 1s);
  int calls = 0;
  mics.watch([&](const std::vector<Microphone>&) { ++calls; });
  loop.runFor(400ms);  // a few reconnection attempts
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace hb::app
