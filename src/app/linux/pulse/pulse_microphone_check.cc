#include "app/linux/pulse/pulse_microphone_check.h"

#include <condition_variable>
#include <mutex>

#include "base/strings.h"

namespace hb::app {

CheckResult PulseMicrophoneCheck::run() const {
  // Declared before the input, so they outlive every call of its tap.
  std::mutex mu;
  std::condition_variable arrived;
  bool gotAudio = false;

  PulseAudioInput input(options_.input);
  const std::string source =
      options_.input.source && !options_.input.source->empty() ? *options_.input.source : "the default source";
  const AudioFormat format = input.inputFormat();
  if (format.channels == 0) return {false, input.lastError().value_or("pulse: no usable capture source")};
  input.installTap(0, [&](const AudioBuffer& buffer) {
    if (buffer.frames == 0) return;
    std::lock_guard lock(mu);
    gotAudio = true;
    arrived.notify_all();
  });
  if (Status started = input.start(); !started.ok()) {
    input.removeTap();
    return {false, started.error().message()};
  }
  bool got = false;
  {
    std::unique_lock lock(mu);
    got = arrived.wait_for(lock, options_.firstAudio, [&] { return gotAudio; });
  }
  const auto latency = input.lastFirstFrameLatency();
  // Never leave the stream open: an open capture keeps the microphone busy.
  input.stop();
  input.removeTap();
  if (!got) {
    return {false, strformat("pulse: a record stream on %s opened but delivered no audio within %lld ms",
                             source.c_str(), static_cast<long long>(options_.firstAudio.count()))};
  }
  const long long ms = latency ? static_cast<long long>(latency->count() / 1000) : 0;
  return {true, strformat("recorded from %s (%g Hz, %u channels; first audio after %lld ms)", source.c_str(),
                          format.sampleRate, format.channels, ms)};
}

CheckResult PulseMicrophoneCheck::sourceThere() const {
  PulseAudioInput input(options_.input);
  const std::string source =
      options_.input.source && !options_.input.source->empty() ? *options_.input.source : "the default source";
  const AudioFormat format = input.inputFormat();
  if (format.channels == 0) return {false, input.lastError().value_or("pulse: no usable capture source")};
  return {true, strformat("%s is there (%g Hz, %u channels)", source.c_str(), format.sampleRate, format.channels)};
}

}  // namespace hb::app
