#include "app/linux/pulse/pulse_audio_input.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <utility>

#include "app/linux/pulse/pulse_loop.h"
#include "base/strings.h"

namespace hb::app {
namespace {

using std::chrono::steady_clock;

constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

std::string noAnswer(std::chrono::milliseconds timeout) {
  return strformat("no answer from the server within %lld ms", static_cast<long long>(timeout.count()));
}

}  // namespace

PulseAudioInput::PulseAudioInput() : PulseAudioInput(Options{}) {}

PulseAudioInput::PulseAudioInput(Options options) : options_(std::move(options)) {}

PulseAudioInput::~PulseAudioInput() {
  if (!loop_) return;
  {
    PulseLoopLock lock(loop_);
    closeStream();
    dropContext();
    tap_ = nullptr;
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

const char* PulseAudioInput::sourceName() const {
  if (!chosen_.empty()) return chosen_.c_str();
  return options_.source && !options_.source->empty() ? options_.source->c_str() : kDefaultSource;
}

void PulseAudioInput::setSource(const std::string& name) {
  std::lock_guard api(api_);
  if (name == chosen_) return;
  chosen_ = name;
  // A format reported for another source must not shape the next stream.
  reported_.reset();
}

std::string PulseAudioInput::contextError() const {
  if (!context_) return "no connection to the server";
  return pa_strerror(pa_context_errno(context_));
}

Status PulseAudioInput::ensureLoop() { return ensurePulseLoop(&loop_, "hb-pulse"); }

// Waits on the loop (its lock held, released while waiting) until done()
// holds or the deadline passes. libpulse's wait has no time limit, so a timer
// on the loop itself wakes the wait at the deadline.
template <class Pred>
bool PulseAudioInput::waitUntil(Deadline deadline, Pred done) {
  if (done()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
  if (left.count() <= 0 || !context_) return false;
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{loop_};
  pa_time_event* event = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  if (!event) return done();
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
  pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

void PulseAudioInput::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseAudioInput*>(self)->loop_, 0);
}

void PulseAudioInput::onStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseAudioInput*>(self)->loop_, 0);
}

Status PulseAudioInput::ensureContext(Deadline deadline) {
  if (context_) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return Ok();
    // A connection that failed (the server restarted or went away) is made
    // anew; one still on its way is never kept, since a timed-out connect
    // drops it.
    dropContext();
  }
  context_ = newPulseContext(loop_);
  if (!context_) return Error("pulse: cannot create a client context");
  pa_context_set_state_callback(context_, onContextState, this);
  const char* server = options_.server && !options_.server->empty() ? options_.server->c_str() : nullptr;
  // Never start a sound server of our own: the user's session owns that.
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string why = contextError();
    dropContext();
    return Error("pulse: connect: " + why);
  }
  const bool settled = waitUntil(deadline, [this] {
    const pa_context_state_t s = pa_context_get_state(context_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY) return Ok();
  const std::string why = settled ? contextError() : noAnswer(options_.timeout);
  dropContext();
  return Error("pulse: connect: " + why);
}

void PulseAudioInput::dropContext() {
  closeStream();
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

Result<AudioFormat> PulseAudioInput::querySource(Deadline deadline) {
  if (Status s = ensureContext(deadline); !s.ok()) return s.error();
  struct Query {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool found = false;
    pa_sample_spec spec{};
  } query{loop_};
  pa_operation* op = pa_context_get_source_info_by_name(
      context_, sourceName(),
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol == 0 && info) {
          q->found = true;
          q->spec = info->sample_spec;
          return;
        }
        q->done = true;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query);
  if (!op) return Error("pulse: source lookup: " + contextError());
  waitUntil(deadline, [&] { return query.done || pa_context_get_state(context_) != PA_CONTEXT_READY; });
  // A cancelled operation never calls back, so `query` may go out of scope.
  if (!query.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  const std::string what = strformat("pulse: source %s: ", sourceName());
  if (!query.done) {
    const bool lost = pa_context_get_state(context_) != PA_CONTEXT_READY;
    const std::string why = lost ? contextError() : noAnswer(options_.timeout);
    // A server that stopped answering gets a fresh connection next time.
    dropContext();
    return Error(what + why);
  }
  if (!query.found) return Error(what + contextError());
  if (!pa_sample_spec_valid(&query.spec)) return Error(what + "no usable sample format");
  return AudioFormat{static_cast<double>(query.spec.rate), query.spec.channels};
}

AudioFormat PulseAudioInput::inputFormat() {
  std::lock_guard api(api_);
  reported_.reset();
  if (Status s = ensureLoop(); !s.ok()) {
    lastError_ = s.error().message();
    return {};
  }
  PulseLoopLock lock(loop_);
  auto format = querySource(steady_clock::now() + options_.timeout);
  if (!format.ok()) {
    lastError_ = format.error().message();
    return {};
  }
  lastError_.reset();
  reported_ = *format;
  return *format;
}

std::optional<std::string> PulseAudioInput::lastError() const {
  std::lock_guard api(api_);
  return lastError_;
}

void PulseAudioInput::installTap(std::uint32_t, TapHandler handler) {
  std::lock_guard api(api_);
  if (!loop_) {
    tap_ = std::move(handler);
    return;
  }
  PulseLoopLock lock(loop_);
  tap_ = std::move(handler);
}

void PulseAudioInput::removeTap() {
  std::lock_guard api(api_);
  TapHandler old;
  if (!loop_) {
    old = std::move(tap_);
    tap_ = nullptr;
    return;
  }
  // Taking the loop's lock waits for a handler call in progress: the read
  // callback runs with that lock held.
  PulseLoopLock lock(loop_);
  old = std::move(tap_);
  tap_ = nullptr;
}

Status PulseAudioInput::start() {
  std::lock_guard api(api_);
  Status started = startLocked();
  if (started.ok()) {
    lastError_.reset();
  } else {
    lastError_ = started.error().message();
  }
  return started;
}

Status PulseAudioInput::startLocked() {
  const auto startedAt = steady_clock::now();
  const Deadline deadline = startedAt + options_.timeout;
  if (Status s = ensureLoop(); !s.ok()) return s;
  PulseLoopLock lock(loop_);
  if (stream_) {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return Ok();
    closeStream();  // failed while recording and not stopped since
  }
  firstFrameUs_.store(-1);
  AudioFormat format;
  if (reported_) {
    format = *reported_;
    reported_.reset();
  } else {
    auto queried = querySource(deadline);
    if (!queried.ok()) return queried.error();
    format = *queried;
  }
  if (Status s = ensureContext(deadline); !s.ok()) return s;
  // Checked before the narrowing casts below, so they cannot wrap.
  if (!(format.sampleRate >= 1 && format.sampleRate <= PA_RATE_MAX) || format.channels == 0 ||
      format.channels > PA_CHANNELS_MAX || format.sampleRate != static_cast<std::uint32_t>(format.sampleRate)) {
    return Error(strformat("pulse: record stream: unusable format %g Hz x%u", format.sampleRate, format.channels));
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(format.sampleRate);
  spec.channels = static_cast<std::uint8_t>(format.channels);
  stream_ = pa_stream_new(context_, "Dictation", &spec, nullptr);
  if (!stream_) return Error("pulse: record stream: " + contextError());
  pa_stream_set_state_callback(stream_, onStreamState, this);
  pa_stream_set_read_callback(stream_, onStreamRead, this);
  streamFormat_ = format;
  frames_.reset(format.channels);
  startedAt_ = startedAt;
  firstFrameSeen_ = false;

  // A small fragment makes the server hand over audio every ~20 ms instead of
  // filling its default (seconds long) buffer first.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(std::chrono::microseconds(options_.fragment).count()), &spec));
  if (pa_stream_connect_record(stream_, sourceName(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    const std::string why = contextError();
    closeStream();
    return Error("pulse: record stream: " + why);
  }
  const bool settled = waitUntil(deadline, [this] {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (settled && pa_stream_get_state(stream_) == PA_STREAM_READY) return Ok();
  const std::string why = settled ? contextError() : noAnswer(options_.timeout);
  closeStream();
  if (pa_context_get_state(context_) != PA_CONTEXT_READY || !settled) dropContext();
  firstFrameUs_.store(-1);
  return Error("pulse: record stream: " + why);
}

void PulseAudioInput::closeStream() {
  if (!stream_) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioInput::stop() {
  std::lock_guard api(api_);
  if (!loop_) return;
  PulseLoopLock lock(loop_);
  closeStream();
}

bool PulseAudioInput::capturing() const {
  std::lock_guard api(api_);
  if (!loop_) return false;
  PulseLoopLock lock(loop_);
  return stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
}

std::optional<std::chrono::microseconds> PulseAudioInput::lastFirstFrameLatency() const {
  const std::int64_t us = firstFrameUs_.load();
  if (us < 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

void PulseAudioInput::onStreamRead(pa_stream* s, std::size_t, void* user) {
  auto* self = static_cast<PulseAudioInput*>(user);
  if (s != self->stream_) return;
  // A gap in the capture becomes silence, at most a second of it per gap, so
  // the recording keeps its timing without trusting a huge gap length.
  const std::size_t maxGap = self->frames_.frameBytes() * static_cast<std::size_t>(self->streamFormat_.sampleRate);
  for (;;) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    if (data) {
      self->deliver(self->frames_.push(std::span(static_cast<const std::byte*>(data), n)));
    } else {
      self->deliver(self->frames_.pushSilence(n, maxGap));
    }
    pa_stream_drop(s);
  }
}

void PulseAudioInput::deliver(std::span<const float> interleaved) {
  if (interleaved.empty()) return;
  if (!firstFrameSeen_) {
    firstFrameSeen_ = true;
    firstFrameUs_.store(
        std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - startedAt_).count());
  }
  if (!tap_) return;
  AudioBuffer buffer;
  buffer.format = streamFormat_;
  buffer.frames = static_cast<std::uint32_t>(interleaved.size() / streamFormat_.channels);
  buffer.samples = interleaved;
  tap_(buffer);
}

}  // namespace hb::app
