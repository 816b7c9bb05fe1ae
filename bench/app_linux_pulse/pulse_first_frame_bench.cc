// How soon after the hotkey press the first audio arrives: opens and closes
// the record stream N times (default 20) against the server libpulse picks
// (PULSE_SERVER; scripts/bench-capture.sh points it at a private daemon) and
// prints the median time from start() to the first captured frame, with its
// target of 100 ms. Also printed: the time from the press, when the recorder
// first asks for the source's format, to the first frame.
//
// Usage: pulse_first_frame_bench [STARTS] [SOURCE]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/pulse/pulse_audio_input.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  hb::app::PulseAudioInput::Options options;
  if (argc > 2) options.source = argv[2];
  hb::app::PulseAudioInput mic(options);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> firstAt;
  mic.installTap(4096, [&](const hb::app::AudioBuffer&) {
    std::lock_guard lock(mu);
    if (!firstAt) {
      firstAt = Clock::now();
      cv.notify_all();
    }
  });

  std::vector<double> fromStart, fromPress;
  for (int i = 0; i < starts; ++i) {
    {
      std::lock_guard lock(mu);
      firstAt.reset();
    }
    const auto press = Clock::now();
    const hb::app::AudioFormat f = mic.inputFormat();
    if (f.channels == 0) {
      std::fprintf(stderr, "no usable source: %s\n", mic.lastError().value_or("?").c_str());
      return 1;
    }
    if (auto s = mic.start(); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
    bool arrived;
    {
      std::unique_lock lock(mu);
      arrived = cv.wait_for(lock, std::chrono::seconds(3), [&] { return firstAt.has_value(); });
      if (arrived) fromPress.push_back(ms(*firstAt - press));
    }
    // Hold the key a moment, as a user does, then release.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mic.stop();
    if (!arrived) {
      std::fprintf(stderr, "start %d: no audio within 3 s\n", i + 1);
      return 1;
    }
    if (auto l = mic.lastFirstFrameLatency())
      fromStart.push_back(std::chrono::duration<double, std::milli>(*l).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double med = median(fromStart);
  std::printf("PulseAudio capture benchmark (%d starts, %s)\n", starts,
              options.source ? options.source->c_str() : "default source");
  std::printf("1. start() -> first captured frame: median %.1f ms, min %.1f, max %.1f  [target <= 100 ms: %s]\n", med,
              *std::min_element(fromStart.begin(), fromStart.end()),
              *std::max_element(fromStart.begin(), fromStart.end()), med <= 100 ? "met" : "MISSED");
  std::printf("   press (format query + start) -> first frame: median %.1f ms, max %.1f\n", median(fromPress),
              *std::max_element(fromPress.begin(), fromPress.end()));
  return med <= 100 ? 0 : 1;
}
