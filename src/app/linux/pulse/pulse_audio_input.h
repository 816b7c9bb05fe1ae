// PulseAudioInput: the microphone through libpulse (PulseAudio, or PipeWire
// through its pulse server).
//
// The input is the source last given to setSource(), else the source named at
// construction, else the server's default source ("@DEFAULT_SOURCE@"); the
// default is resolved afresh by every inputFormat() and start(), so a change
// of the default source is followed from the next recording on. The program's
// wiring passes the PULSE_SOURCE environment variable as the construction's
// name and the chosen microphone through setSource().
//
// inputFormat() reports the source's own rate and channel count. start()
// opens a record stream of 32-bit floats in exactly the format last reported
// (the server converts if the source changed in between, so every buffer
// carries the format the recorder built its resampler for), with a small
// fragment size so the first audio arrives soon after the key press; stop()
// closes it. A stream is opened per recording, because an idle open stream
// would keep the microphone busy and its indicator lit.
//
// Nothing waits on the server without a bound: connecting and each request
// share a limit (`timeout`, 2 s by default). No server, no source, refused
// access or an unanswered request give an inputFormat() of 0 channels and a
// start() error "pulse: ..." with the server's text. A stream that fails
// while recording (the server went away) simply delivers no more audio; the
// following stop() returns at once.
//
// Threading. The public methods are called from one thread at a time (the
// recorder's caller) and never from the tap handler. libpulse runs its own
// loop thread: that is the capture thread, on which the tap handler is called
// once per captured chunk, in order, while the adapter waits for it. The
// handler holds the loop's lock, so removeTap(), which takes that lock, returns
// only once no call is in progress, and none follows.
//
// Ownership: the adapter owns its libpulse loop thread and its connection to
// the server (kept between recordings, re-made after a failure) and must
// outlive every recorder built over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/linux/pulse/pcm_frame_assembler.h"
#include "app/ports/audio_input.h"
#include "base/error.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace hb::app {

class PulseAudioInput final : public AudioInput {
 public:
  struct Options {
    // The source to capture; absent or empty for the server's default.
    std::optional<std::string> source;
    // The server to connect to; absent for libpulse's own choice (the
    // PULSE_SERVER environment variable, client.conf, the user's session).
    std::optional<std::string> server;
    // Bound for connecting plus one request (source lookup, stream opening).
    std::chrono::milliseconds timeout{2000};
    // The fragment size asked for: how much audio the server collects before
    // handing it over.
    std::chrono::milliseconds fragment{20};
  };

  PulseAudioInput();
  explicit PulseAudioInput(Options options);
  ~PulseAudioInput() override;
  PulseAudioInput(const PulseAudioInput&) = delete;
  PulseAudioInput& operator=(const PulseAudioInput&) = delete;

  void setSource(const std::string& name) override;
  AudioFormat inputFormat() override;
  // `bufferFrames` is not used: the fragment size of Options sets the chunks.
  void installTap(std::uint32_t bufferFrames, TapHandler handler) override;
  void removeTap() override;
  Status start() override;
  void stop() override;

  // Time from the latest start() to the first captured frame handed over
  // (steady clock); absent until that frame arrived, and after a failed
  // start(). Safe to call from any thread.
  std::optional<std::chrono::microseconds> lastFirstFrameLatency() const;
  // Whether a record stream is open and working (between a successful
  // start() and stop(), until the server ends it).
  bool capturing() const;
  // Why the latest inputFormat() or start() failed ("pulse: ..."), for the
  // log: the recorder reports a missing format with its own text. Absent
  // after a success.
  std::optional<std::string> lastError() const;

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // All of these run with the loop's lock held.
  Status startLocked();
  Status ensureLoop();
  Status ensureContext(Deadline deadline);
  void dropContext();
  Result<AudioFormat> querySource(Deadline deadline);
  void closeStream();
  template <class Pred>
  bool waitUntil(Deadline deadline, Pred done);
  std::string contextError() const;
  const char* sourceName() const;

  static void onContextState(pa_context* c, void* self);
  static void onStreamState(pa_stream* s, void* self);
  static void onStreamRead(pa_stream* s, std::size_t bytes, void* self);
  void deliver(std::span<const float> interleaved);

  const Options options_;
  mutable std::mutex api_;  // serialises the public methods
  pa_threaded_mainloop* loop_ = nullptr;
  // Guarded by the loop's lock.
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  TapHandler tap_;
  AudioFormat streamFormat_;
  PcmFrameAssembler frames_;
  std::chrono::steady_clock::time_point startedAt_;
  bool firstFrameSeen_ = false;
  // Guarded by api_. Set by inputFormat(), used by the next start().
  std::optional<AudioFormat> reported_;
  std::string chosen_;  // setSource()'s name; empty: the construction's choice
  std::optional<std::string> lastError_;
  // Microseconds from start() to the first frame; -1 when none.
  std::atomic<std::int64_t> firstFrameUs_{-1};
};

}  // namespace hb::app
