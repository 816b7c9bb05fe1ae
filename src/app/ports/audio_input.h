// AudioInput: the microphone.
//
// The recorder drives it from its caller's thread (the main loop): it asks for
// the device's own format, installs one tap, starts and stops capturing. The
// tap handler is called on the adapter's capture thread, one buffer at a time
// and in capture order; the adapter waits for each call to return before
// handing over the next buffer. After removeTap() returns the handler is
// never called again, and the adapter drops its copy of it.
//
// Buffers are interleaved 32-bit float samples in the device's own rate and
// channel count; the span is valid only during the call.
//
// Ownership: the adapter is owned by whoever wires the application and must
// outlive every recorder built over it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace hb::app {

struct AudioFormat {
  double sampleRate = 0;       // frames per second
  std::uint32_t channels = 0;  // interleaved channels per frame
};

struct AudioBuffer {
  AudioFormat format;
  std::uint32_t frames = 0;
  std::span<const float> samples;  // frames * format.channels values
};

class AudioInput {
 public:
  using TapHandler = std::function<void(const AudioBuffer&)>;

  virtual ~AudioInput() = default;
  // The source the following inputFormat() and start() use, by the sound
  // server's name; empty for the input's own choice (the default source).
  // Takes effect from the next start(): a running capture goes on as it is.
  // Inputs that know only one device ignore it.
  virtual void setSource(const std::string& name) { (void)name; }
  // The format the device delivers. 0 channels or a rate not above 0 means no
  // usable input (no device, or access to it is denied).
  virtual AudioFormat inputFormat() = 0;
  // Replaces any installed tap. `bufferFrames` is the preferred buffer size.
  virtual void installTap(std::uint32_t bufferFrames, TapHandler handler) = 0;
  // Removes the tap, if any. Safe to call when none is installed.
  virtual void removeTap() = 0;
  // Starts capturing into the tap. May fail with the platform's error.
  virtual Status start() = 0;
  // Stops capturing. Safe to call when not running.
  virtual void stop() = 0;
};

}  // namespace hb::app
